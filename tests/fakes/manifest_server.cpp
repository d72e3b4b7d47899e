// The loopback release manifest of the update-check tests.
#include "fakes/manifest_server.hpp"

#include "support/ports.hpp"

namespace zoral::test {

ManifestServer::ManifestServer() : port_(free_loopback_port()) {
  auto router = std::make_shared<http::Router>();
  // The handler runs on the server's threads while the test calls serve() and last_user_agent(),
  // hence the mutex; hits is atomic and needs none. It captures this, and server_ is declared
  // last, so it is destroyed before the state used here.
  router->get("/releases.json", [this](http::Request& request) {
    ++hits;
    std::lock_guard lock(mutex_);
    // A request without the header stores an empty string, replacing the agent of the fetch
    // before.
    user_agent_ = request.header("User-Agent").value_or("");
    return http::Response::text(body_, "application/json", status_);
  });
  http::ServerOptions options;
  options.port = port_;
  options.threads = 2;
  server_ = std::make_unique<http::Server>(options, router);
  server_->start();
}

// Body and status change under one lock, so no fetch sees a mix of old and new.
void ManifestServer::serve(std::string body, int status) {
  std::lock_guard lock(mutex_);
  body_ = std::move(body);
  status_ = status;
}

std::string ManifestServer::last_user_agent() {
  std::lock_guard lock(mutex_);
  return user_agent_;
}

std::string ManifestServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/releases.json"; }

std::string manifest_json(const std::string& version, const std::string& platform) {
  return R"({"latest": {"version": ")" + version + R"(", "release_notes": "Faster search", "platforms": {")" +
         platform + R"(": {"url": "https://example.test/pkg", "signature": "sig"}}}})";
}

}  // namespace zoral::test
