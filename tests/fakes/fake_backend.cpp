// The fake back end's reads route.
#include "fakes/fake_backend.hpp"

#include <thread>

#include "support/ports.hpp"

namespace zoral::test {

// Runs a small HTTP server whose single route records each body and replies from settings the test
// can change at any time. Test and server threads share those settings and the recorded bodies, so
// both sides take mutex_. The route captures this, which is why the destructor stops the server
// first.
FakeBackend::FakeBackend() : port_(free_loopback_port()) {
  auto router = std::make_shared<http::Router>();
  router->post("/api/reads", [this](http::Request& request) { return answer(request); });
  http::ServerOptions options;
  options.port = port_;
  options.threads = 2;
  server_ = std::make_unique<http::Server>(options, router);
  server_->start();
}

FakeBackend::~FakeBackend() { stop(); }

void FakeBackend::stop() {
  if (server_) server_->stop();
  server_.reset();
}

void FakeBackend::answer_created(std::string id, std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  status_ = 201;
  id_ = std::move(id);
  title_ = std::move(title);
  // A raw body left from earlier would otherwise win over the created reply.
  raw_body_.reset();
}

void FakeBackend::answer_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void FakeBackend::answer_raw(std::string body) {
  std::lock_guard lock(mutex_);
  status_ = 201;
  raw_body_ = std::move(body);
}

void FakeBackend::stall_for(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  delay_ = delay;
}

std::vector<nlohmann::json> FakeBackend::bodies() const {
  std::lock_guard lock(mutex_);
  return bodies_;
}

http::Response FakeBackend::answer(const http::Request& request) {
  // Parsing does not throw here: a body that is no JSON is recorded as a discarded value.
  auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::unique_lock lock(mutex_);
  bodies_.push_back(body);
  const auto delay = delay_;
  const int status = status_;
  const auto raw = raw_body_;
  const nlohmann::json created = {{"id", id_},
                                  {"url", body.is_object() ? body.value("url", "") : ""},
                                  {"title", title_ ? nlohmann::json(*title_) : nlohmann::json()}};
  // Settings were copied under the lock, so a stalled reply does not block bodies() or a change of
  // settings.
  lock.unlock();
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (status >= 400) return http::Response::json({{"detail", "Failed on purpose"}}, status);
  if (raw) return http::Response::text(*raw, "application/json", status);
  return http::Response::json(created, status);
}

}  // namespace zoral::test
