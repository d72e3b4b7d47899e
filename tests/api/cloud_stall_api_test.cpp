// A cloud service that accepts requests and never answers: the back end's handler threads that
// wait on it are capped, so local routes keep answering while cloud-bound requests beyond the cap
// are refused with a 503, and everything answers again once the cloud does.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

constexpr std::size_t kCloudBound = 64;
constexpr std::size_t kOutboundLane = 8;  // half of the back end's 16 handler threads
constexpr const char* kLaneFull = "Too many requests are waiting on outside services; try again shortly";

// Cloud-bound requests sent at once, each on its own thread, with their statuses as they end.
class CloudBoundRequests {
 public:
  CloudBoundRequests(const BackendProcess& backend, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
      threads_.emplace_back([this, &backend] { record(status_of(backend)); });
  }
  ~CloudBoundRequests() { join(); }

  // Waits until `count` of them ended (each ends within its client's time-out).
  void wait_for_ended(std::size_t count) {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return statuses_.size() >= count; });
  }
  std::vector<int> join() {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    std::lock_guard lock(mutex_);
    return statuses_;
  }

 private:
  // 0 when no reply came before the client's time-out.
  static int status_of(const BackendProcess& backend) {
    try {
      return static_cast<int>(backend.get("/api/actions").status);
    } catch (const http::TransportError&) {
      return 0;
    }
  }
  void record(int status) {
    std::lock_guard lock(mutex_);
    statuses_.push_back(status);
    ended_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable ended_;
  std::vector<int> statuses_;
  std::vector<std::thread> threads_;
};

// A local request that must answer while the cloud stalls: its client gives up long before the
// back end's own cloud time-outs would free a thread.
http::ClientResponse local(const BackendProcess& backend, const std::string& method, const std::string& path,
                           const std::string& body = "") {
  return http::send({.method = method, .url = backend.url(path), .headers = {{"Content-Type", "application/json"}},
                     .body = body, .timeout = std::chrono::seconds(8)});
}

std::size_t count_of(const std::vector<int>& statuses, int status) {
  return static_cast<std::size_t>(std::count(statuses.begin(), statuses.end(), status));
}

TEST(CloudStall, LocalRoutesAnswerWhileCloudBoundRequestsFillTheirLaneAndAllRecoverWhenTheCloudAnswers) {
  FakeCloud fake;
  BackendProcess backend({.env = {{"ZORAL_PROXY_URL", fake.base_url()}, {"ZORAL_CREDENTIAL_STORE", "memory"}}});
  call_json(backend, "POST", "/api/ai/register", 200);
  fake.stall("/api/actions", std::chrono::minutes(10));

  CloudBoundRequests stalled(backend, kCloudBound);
  stalled.wait_for_ended(kCloudBound - kOutboundLane);
  ASSERT_TRUE(fake.wait_for_requests("/api/actions", kOutboundLane));

  EXPECT_EQ(local(backend, "GET", "/api/health").status, 200);
  const auto note = local(backend, "POST", "/api/notes", R"({"text": "<p>Budget review with the team</p>"})");
  EXPECT_EQ(note.status, 201) << note.body;
  const auto search = local(backend, "GET", "/api/search?q=budget");
  ASSERT_EQ(search.status, 200) << search.body;
  EXPECT_EQ(Json::parse(search.body)["total"], 1);
  const auto refused = local(backend, "GET", "/api/actions");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(Json::parse(refused.body), Json({{"detail", kLaneFull}}));
  EXPECT_EQ(fake.requests_to("/api/actions").size(), kOutboundLane);
  // Other cloud-bound routes answer the same refusal, never a failure of their own.
  const char* more_cloud_bound[][3] = {
      {"POST", "/api/sync/execute", ""},
      {"GET", "/api/sync/devices", ""},
      {"GET", "/api/ai/notifications", ""},
      {"POST", "/api/actions/parse-topic", R"({"user_text": "AI news"})"},
      {"POST", "/api/ai/voice/process", R"({"transcript": "Hello there", "audio_duration_seconds": 3})"},
      {"POST", "/api/sync-v2/register", R"({"device_name": "Desk"})"},
  };
  for (const auto& [method, path, body] : more_cloud_bound) {
    const auto reply = local(backend, method, path, body);
    EXPECT_EQ(reply.status, 503) << method << " " << path << ": " << reply.body;
    EXPECT_NE(reply.body.find(kLaneFull), std::string::npos) << method << " " << path << ": " << reply.body;
  }

  fake.end_stalls();
  const auto statuses = stalled.join();
  EXPECT_EQ(count_of(statuses, 200), kOutboundLane);
  EXPECT_EQ(count_of(statuses, 503), kCloudBound - kOutboundLane);
  EXPECT_EQ(local(backend, "GET", "/api/actions").status, 200);
}

}  // namespace
}  // namespace zoral::test
