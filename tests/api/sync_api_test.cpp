// /api/sync over HTTP against a fake cloud: every route against the cloud's ok, code-less and
// failing replies and against a cloud that cannot be reached; link-code bodies refused with
// nothing sent; the extraction counts; and a synced read pointing at the back end itself, which
// the extraction never fetches.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Runs tables of requests against the sync routes and compares what the back end answers with what
// the cloud was told to say. For each RouteCase, run plants the row's fault in the FakeCloud,
// sends the request, checks the status and hands the reply to the row's check. The suite shares
// one fake and one back end pointed at it, so devices, inbox items and recorded requests last from
// row to row and test to test. Row order therefore matters, and tests set up the cloud state they
// rely on.
struct RouteCase {
  const char* what;
  const char* method;
  const char* path;
  const char* body;
  const char* fault_path;  // nullptr: the fake answers as itself
  // Read only when fault_path is set; rows without a fault fill these two with 0 and an empty
  // string.
  int fault_status;
  const char* fault_body;
  // What the back end must answer, which may differ from the cloud's status: a cloud failing with
  // 500 on the device list still gives 200 here.
  int status;
  std::function<void(const Json&)> check;
};

// Looks for a part of the detail, because the back end may put its own words around the cloud's.
// The ASSERT leaves this helper early when detail is not a string, before get would throw.
void expect_detail(const Json& reply, const std::string& part) {
  ASSERT_TRUE(reply["detail"].is_string()) << reply.dump();
  EXPECT_NE(reply["detail"].get<std::string>().find(part), std::string::npos) << reply.dump();
}

class SyncApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new FakeCloud();
    // The back end learns its cloud address from the environment when it starts, so the fake must
    // already be up.
    backend = new BackendProcess(BackendOptions{{{"ZORAL_PROXY_URL", fake->base_url()}}});
    call_json(*backend, "POST", "/api/ai/register", 200);
  }
  static void TearDownTestSuite() {
    // The back end is stopped before the cloud it talks to.
    delete backend;
    delete fake;
  }
  // run clears faults after each row; this also covers a test that ends before reaching that
  // point.
  void TearDown() override { fake->clear_faults(); }

  // The target is a parameter so that the same loop serves the shared back end and one that has no
  // cloud.
  static void run(const std::vector<RouteCase>& cases, const BackendProcess& target) {
    for (const auto& c : cases) {
      if (c.fault_path) fake->fail(c.fault_path, c.fault_status, c.fault_body);
      const Json reply = call_json(target, c.method, c.path, c.status, c.body);
      // Names the row in any failure its check reports.
      SCOPED_TRACE(c.what);
      c.check(reply);
      // Without this the next row would still meet this row's fault.
      fake->clear_faults();
    }
  }

  static inline FakeCloud* fake = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(SyncApi, EachRouteAnswersTheCloudsRepliesAsItsOwn) {
  fake->update_state([](FakeCloudState& state) {
    // Two devices and two finds are the source of the counts below. The rows that read them come
    // before the ones that use them up: devices answers 2 before d2 is unlinked, and pending count
    // answers 2 before execute empties the inbox.
    state.devices = {{{"device_id", "d1"}}, {{"device_id", "d2"}}};
    state.inbox = {{{"id", "i1"}, {"item_type", "find"}, {"item_data", {{"title", "One"}}}},
                   {{"id", "i2"}, {"item_type", "find"}, {"item_data", {{"title", "Two"}}}}};
  });
  // Shared by both count routes, which ask the same cloud path. A failing cloud is shown as
  // nothing pending, with status 200 and no error.
  const auto zero_count = [](const Json& reply) {
    EXPECT_EQ(reply, Json({{"pending_count", 0}, {"has_items", false}}));
  };
  run(
      {
          {"link code", "POST", "/api/sync/link-code", R"({"device_type": "chrome_extension"})", nullptr, 0, "", 200,
           [](const Json& reply) { EXPECT_EQ(reply["code"].get<std::string>().size(), 6u) << reply.dump(); }},
          {"link code without code", "POST", "/api/sync/link-code", "{}", "/api/devices/link-code", 200,
           R"({"expires_at": "later"})", 500,
           [](const Json& reply) {
             // The cloud said 200 but sent no code, so success is judged by the reply's content
             // and not by its status alone.
             EXPECT_EQ(reply, Json({{"detail", "Invalid response from sync service"}}));
           }},
          {"link code refused", "POST", "/api/sync/link-code", "{}", "/api/devices/link-code", 500,
           R"({"detail": "codes exhausted"})", 500, [](const Json& reply) { expect_detail(reply, "codes exhausted"); }},
          {"devices", "GET", "/api/sync/devices", "", nullptr, 0, "", 200,
           [](const Json& reply) { EXPECT_EQ(reply["count"], 2) << reply.dump(); }},
          {"devices refused", "GET", "/api/sync/devices", "", "/api/devices", 500, R"({"detail": "down"})", 200,
           [](const Json& reply) {
             // A refused device list turns into an empty one, with no error field.
             EXPECT_EQ(reply, Json({{"devices", Json::array()}, {"count", 0}}));
           }},
          {"unlink", "DELETE", "/api/sync/devices/d2", "", nullptr, 0, "", 200,
           [](const Json& reply) {
             EXPECT_EQ(reply, Json({{"success", true}}));
           }},
          {"unlink refused", "DELETE", "/api/sync/devices/d1", "", "/api/devices/unlink", 500,
           R"({"detail": "unlink broke"})", 500, [](const Json& reply) { expect_detail(reply, "unlink broke"); }},
          {"pending count", "GET", "/api/sync/pending/count", "", nullptr, 0, "", 200,
           [](const Json& reply) {
             EXPECT_EQ(reply, Json({{"pending_count", 2}, {"has_items", true}}));
           }},
          {"pending count refused", "GET", "/api/sync/pending/count", "", "/api/sync/pending/count", 500, "{}", 200,
           zero_count},
          {"count refused", "GET", "/api/sync/count", "", "/api/sync/pending/count", 500, "{}", 200, zero_count},
          {"execute refused", "POST", "/api/sync/execute", "", "/api/sync/pending", 500, R"({"detail": "inbox down"})",
           500,
           [](const Json& reply) {
             // Both parts must be present: the back end's own prefix and the detail that the cloud
             // gave.
             expect_detail(reply, "Sync failed: ");
             expect_detail(reply, "inbox down");
           }},
          {"execute", "POST", "/api/sync/execute", "", nullptr, 0, "", 200,
           [](const Json& reply) {
             // The refused run just before must have left the inbox whole, or fewer than two finds
             // would be synced here.
             EXPECT_EQ(reply,
                       Json({{"reads_synced", 0}, {"finds_synced", 2}, {"errors", 0}, {"synced_ids", {"i1", "i2"}}}));
           }},
      },
      *backend);
  // Only the successful unlink reached the cloud's state: d2 is gone, while d1, whose unlink was
  // refused, remains.
  EXPECT_EQ(fake->state().devices, Json::array({{{"device_id", "d1"}}}));
  // Synced items are also removed from the cloud, so a later run does not bring them in again.
  EXPECT_TRUE(fake->state().inbox.empty());
}

TEST_F(SyncApi, AnUnreachableCloudAnswers503OrTheOfflineReplies) {
  BackendProcess offline;  // its cloud address is a closed loopback port
  // Routes that cannot do their work without the cloud answer 503 with this detail; the device
  // list and the counts fall back to empty replies.
  const auto unreachable = [](const Json& reply) {
    EXPECT_EQ(reply, Json({{"detail", "Could not connect to sync service"}}));
  };
  const auto zero_count = [](const Json& reply) {
    EXPECT_EQ(reply, Json({{"pending_count", 0}, {"has_items", false}}));
  };
  run(
      {
          {"link code", "POST", "/api/sync/link-code", "{}", nullptr, 0, "", 503, unreachable},
          {"devices", "GET", "/api/sync/devices", "", nullptr, 0, "", 200,
           [](const Json& reply) {
             // Unlike a cloud that refuses, one that cannot be reached adds an error field to the
             // empty list.
             EXPECT_EQ(reply, Json({{"devices", Json::array()}, {"count", 0}, {"error", "Connection failed"}}));
           }},
          {"unlink", "DELETE", "/api/sync/devices/d1", "", nullptr, 0, "", 503, unreachable},
          {"pending count", "GET", "/api/sync/pending/count", "", nullptr, 0, "", 200, zero_count},
          {"count", "GET", "/api/sync/count", "", nullptr, 0, "", 200, zero_count},
          {"execute", "POST", "/api/sync/execute", "", nullptr, 0, "", 503, unreachable},
      },
      offline);
}

TEST_F(SyncApi, BadLinkCodeBodiesAnswer422AndSendNothing) {
  // The fake keeps requests from earlier tests, so the count is compared with this starting point
  // and not with zero.
  const auto before = fake->requests_to("/api/devices/link-code").size();
  for (const auto* body : {R"({"device_type": 5})", R"({"device_type": ["chrome"]})"})
    EXPECT_TRUE(call_json(*backend, "POST", "/api/sync/link-code", 422, body)["detail"].is_array()) << body;
  // One character over the limit of 50; the accepted body at the end is exactly 50 long.
  const Json too_long = Json({{"device_type", std::string(51, 'x')}});
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync/link-code", 422, too_long.dump())["detail"][0]["type"],
            "string_too_long");
  EXPECT_EQ(fake->requests_to("/api/devices/link-code").size(), before);
  // Fifty characters are accepted and sent.
  call_json(*backend, "POST", "/api/sync/link-code", 200, Json({{"device_type", std::string(50, 'x')}}).dump());
}

TEST_F(SyncApi, AReadPointingAtTheBackEndItselfIsNeverFetched) {
  // Starts from an empty queue, so the single item counted later must be the read synced below.
  // The earlier table leaves none behind, as it syncs finds only.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync/process-extractions", 200),
            Json({{"message", "No items pending extraction"}, {"count", 0}}));
  // The query string marks this request, so that it can be told apart in the log from other calls
  // to /api/health.
  const std::string own_url = backend->url("/api/health?from=inbox");
  fake->update_state([&](FakeCloudState& state) {
    state.inbox = {{{"id", "self"}, {"item_type", "read"}, {"item_data", {{"url", own_url}}}}};
  });
  // The read is stored and counted as synced; its address is refused later, when extraction comes
  // to it.
  EXPECT_EQ(call_json(*backend, "POST", "/api/sync/execute", 200)["reads_synced"], 1);

  // Extraction goes on after execute has answered, so the log is polled every 20 ms for up to 10
  // seconds. Running out of time does not fail here; the search of the log at the end reports it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (backend->output().find("a loopback or link-local address") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The refused read still counts as extracting, so a manual run picks it up again and reports it
  // as failed.
  EXPECT_EQ(call_json(*backend, "GET", "/api/sync/extracting-count", 200),
            Json({{"extracting_count", 1}, {"is_extracting", true}}));
  const Json manual = call_json(*backend, "POST", "/api/sync/process-extractions", 200);
  EXPECT_EQ(manual["results"][0]["status"], "failed") << manual.dump();

  const std::string log = backend->output();
  EXPECT_NE(log.find("a loopback or link-local address"), std::string::npos) << log;
  // The back end logs the requests it serves, so a missing line for the marked address shows that
  // it never called itself.
  EXPECT_EQ(log.find("GET /api/health?from=inbox"), std::string::npos) << log;
}

}  // namespace
}  // namespace zoral::test
