// /api/actions and /api/digests over HTTP against a fake cloud: the create and list round trip,
// 502 with the cloud's message, the offline list, 422 bodies, and the digest routes' fixed paths
// matched before the id route.
#include <gtest/gtest.h>

#include "fakes/fake_cloud.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Drives the action and digest routes of one backend process that sends its cloud calls to an
// in-process fake. Both are built once for the suite, so actions created in one test are still
// there for the next, and request counts are compared with an earlier reading. A test arranges a
// failure in the fake, calls the backend, then checks the reply or what the fake received. The
// fake must exist before the backend, which takes its URL at start.
class ActionsDigestsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake = new FakeCloud();
    backend = new BackendProcess(BackendOptions{{{"ZORAL_PROXY_URL", fake->base_url()}}});
  }
  static void TearDownTestSuite() {
    // The backend goes first, so it never runs on against a fake that is already gone.
    delete backend;
    delete fake;
  }
  // A fault left in the shared fake would answer the next test's calls too.
  void TearDown() override { fake->clear_faults(); }
  static inline FakeCloud* fake = nullptr;
  static inline BackendProcess* backend = nullptr;
};

TEST_F(ActionsDigestsApi, ActionsRoundTripAndCloudFailuresAnswer502OrTheOfflineList) {
  const Json created = call_json(*backend, "POST", "/api/actions", 200,
                                 R"({"topic_label": "Rust", "frequency": "weekly", "timezone": "UTC",
                                     "search_queries": ["rust async"]})");
  const std::string id = created["id"];
  EXPECT_EQ(call_json(*backend, "GET", "/api/actions", 200)["actions"][0]["id"], id);

  // The cloud's 500 must come out as 502 with its text kept inside the backend's own detail.
  fake->fail("/api/actions/" + id + "/toggle", 500, R"({"detail": "toggle broke"})");
  const Json refused = call_json(*backend, "PATCH", "/api/actions/" + id + "/toggle", 502);
  EXPECT_NE(refused["detail"].get<std::string>().find("toggle broke"), std::string::npos) << refused.dump();

  // Two faults, because the list and the single action are separate cloud paths: one forces the
  // offline list, the other makes the delete fail.
  fake->fail("/api/actions", 503, R"({"detail": "maintenance"})");
  fake->fail("/api/actions/" + id, 503, R"({"detail": "maintenance"})");
  const Json offline = call_json(*backend, "GET", "/api/actions", 200);
  EXPECT_EQ(offline["_offline"], true);
  EXPECT_EQ(offline["actions"][0]["search_queries"], Json::array({"rust async"}));
  EXPECT_TRUE(call_json(*backend, "DELETE", "/api/actions/" + id, 502)["detail"].is_string());
  // The list fault still holds, so this counts the offline copy: a refused delete must not drop
  // the action from it.
  EXPECT_EQ(call_json(*backend, "GET", "/api/actions", 200)["actions"].size(), 1u);
}

TEST_F(ActionsDigestsApi, BadBodiesAnswer422AndReachNoCloud) {
  const auto before = fake->requests().size();
  call_json(*backend, "POST", "/api/actions", 422, R"({"topic_label": "Rust"})");
  call_json(*backend, "POST", "/api/actions/parse-topic", 422, R"({"user_text": 5})");
  call_json(*backend, "PUT", "/api/actions/a1", 422, R"({"day_of_week": "monday"})");
  call_json(*backend, "GET", "/api/digests?limit=ten", 422);
  EXPECT_EQ(fake->requests().size(), before);
}

TEST_F(ActionsDigestsApi, DigestFixedPathsComeBeforeTheIdRoute) {
  // Were the id route tried first, "today" would be looked up as a digest id and answer 404, as
  // "nope" does below.
  EXPECT_EQ(call_json(*backend, "GET", "/api/digests/today", 200), Json::array());
  EXPECT_EQ(call_json(*backend, "GET", "/api/digests/unread/count", 200), Json({{"count", 0}}));
  EXPECT_EQ(call_json(*backend, "GET", "/api/digests", 200), Json({{"digests", Json::array()}, {"total", 0}}));
  EXPECT_EQ(call_json(*backend, "GET", "/api/digests/nope", 404)["detail"], "Digest not found");
  EXPECT_EQ(call_json(*backend, "POST", "/api/digests/nope/read", 404)["detail"], "Digest not found");
  EXPECT_EQ(call_json(*backend, "POST", "/api/digests/nope/promote", 404)["detail"], "Digest not found");
  EXPECT_TRUE(fake->requests_to("/api/digests/nope/read").empty());
}

}  // namespace
}  // namespace zoral::test
