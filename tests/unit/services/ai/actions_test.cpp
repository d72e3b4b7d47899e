// The actions service over a fake cloud: the offline list, search queries kept through a create
// and a later list, create with its initial push, delete clearing cache and push log, every kind
// of cloud error raised for the routes, and parse-topic with and without context.
#include "services/ai/actions.hpp"

#include <gtest/gtest.h>

#include "services/settings/ai_settings.hpp"
#include "services/index/fts.hpp"
#include <thread>
#include <typeindex>

#include "support/cloud_client.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::ai {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using settings::update_ai_setting;

// Calls the actions service with a migrated store and a fake cloud, and checks both what each call
// returns and what it leaves in the local actions table. Tests make the cloud fail by setting a
// fault or refusing connections, and a fault has to be cleared before the next call can succeed.
// Creating an action can also start a push on another thread, which uses the fixture's client, so
// a test that triggers one waits for its log line before it ends.
class ActionsTest : public ::testing::Test {
 protected:
  models::ai::ActionCreate create_body(const std::string& label, std::vector<std::string> queries = {},
                                       std::optional<std::string> topic_query = std::nullopt) {
    models::ai::ActionCreate create;
    create.topic_label = label;
    create.frequency = "weekly";
    create.timezone = "UTC";
    create.search_queries = std::move(queries);
    create.topic_query = std::move(topic_query);
    return create;
  }
  // The last argument is a connection factory, so that the push can obtain a connection for
  // itself. The lambda captures the fixture, which therefore has to outlive any push.
  ordered_json create(const models::ai::ActionCreate& body) {
    return create_action(*db, cloud.client, body, [this] { return db.connect(); });
  }
  // The push thread holds the fixture's client: wait for its last log line before the test ends.
  static bool wait_for_log(const test::LogCapture& log, const std::string& line) {
    return test::eventually([&] { return log.contains(line); });
  }
  std::int64_t cached(const std::string& id) { return db.count("SELECT COUNT(*) FROM actions WHERE id = ?", {id}); }

  test::MigratedDatabase db;
  test::CloudClientFixture cloud;
};

TEST_F(ActionsTest, TheListFallsBackToTheCacheNewestFirstWhenTheCloudIsUnreachable) {
  // The focus areas are encoded twice here: a quoted JSON string whose content is the array text.
  // The list has to undo both layers to return a real array holding "x".
  cache_action(*db, {{"id", "old"}, {"created_at", "2026-01-01T00:00:00Z"}, {"focus_areas", R"("[\"x\"]")"}});
  cache_action(*db, {{"id", "new"}, {"created_at", "2026-02-01T00:00:00Z"}, {"type", "zoral_summary"}});
  cloud.fake.refuse_connections();
  const auto reply = list_actions(*db, cloud.client);
  EXPECT_EQ(reply["_offline"], true);
  ASSERT_EQ(reply["actions"].size(), 2u);
  EXPECT_EQ(reply["actions"][0]["id"], "new");
  EXPECT_EQ(reply["actions"][0]["type"], "zoral_summary");
  EXPECT_EQ(reply["actions"][1]["focus_areas"], ordered_json::array({"x"}));
  // The cached action had neither an update time nor a frequency. The first is filled from its
  // creation time, the second with "weekly".
  EXPECT_EQ(reply["actions"][1]["updated_at"], "2026-01-01T00:00:00Z");
  EXPECT_EQ(reply["actions"][1]["frequency"], "weekly");
}

TEST_F(ActionsTest, SearchQueriesSurviveACreateAndALaterListThatLacksThem) {
  const auto created = create(create_body("Rust", {"a"}));
  const std::string id = created["id"];
  EXPECT_EQ(created["search_queries"], ordered_json::array({"a"}));
  // The fake echoes what it received; a cloud that forgot them answers an empty list.
  cloud.fake.update_state([&](test::FakeCloudState& state) { state.actions[0]["search_queries"] = ordered_json::array(); });
  const auto listed = list_actions(*db, cloud.client);
  // Without the offline mark the reply came from the cloud, so the queries checked next were
  // merged into a live answer whose own list was empty.
  EXPECT_FALSE(listed.contains("_offline"));
  EXPECT_EQ(listed["actions"][0]["search_queries"], ordered_json::array({"a"}));
  // The list call also refreshes the cache, and the cloud's empty array must not replace the
  // stored queries, which are kept as JSON text.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM actions WHERE search_queries = '[\"a\"]'"), 1);
}

TEST_F(ActionsTest, CreateAcceptsA201CachesAndPushesTheInitialContextOffTheCaller) {
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'Rust ownership', 'borrowing rules')");
  index::sync_note_fts(*db, "n1");
  // The capture has to exist before the create, because the push may write its line before the
  // create returns.
  test::LogCapture log("zoral.services.ai.actions");
  const auto created = create(create_body("Rust", {}, std::string("rust")));
  const std::string id = created["id"];
  EXPECT_EQ(cached(id), 1);
  // Once this line is logged the request has reached the fake, so the first entry can be read
  // below. Stopping here on a timeout avoids indexing an empty list.
  ASSERT_TRUE(wait_for_log(log, "Pushed initial context for action '" + id + "'"));
  const std::string path = "/api/actions/" + id + "/context";
  const auto pushed = cloud.fake.requests_to(path)[0].json();
  EXPECT_NE(pushed["kg_context"].get<std::string>().find("Rust ownership"), std::string::npos);
  EXPECT_EQ(pushed["context_summary"]["notes_count"], 1);
  // The initial push records no run in the push log, so it does not count as the push for a
  // scheduled run.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM action_context_push_log"), 0);
}

TEST_F(ActionsTest, WithAiOffTheInitialPushSendsNothing) {
  update_ai_setting(*db, "ai_enabled", false);
  const auto created = create(create_body("Rust", {}, std::string("rust")));
  // There is no event to wait for when nothing should happen. The pause gives a push sent by
  // mistake from another thread time to show up.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(cloud.fake.requests_to("/api/actions/" + created["id"].get<std::string>() + "/context").empty());
}

TEST_F(ActionsTest, DeleteClearsTheCacheAndThePushLogOnlyAfterTheCloudAccepted) {
  const std::string id = create(create_body("Rust"))["id"];
  // The row is inserted by hand because a create leaves none, and its times are mere filler: the
  // delete goes by the action id.
  db->execute("INSERT INTO action_context_push_log (action_id, last_pushed_at, next_run_target) VALUES (?, 'x', 'y')",
              {id});
  cloud.fake.fail("/api/actions/" + id, 500, R"({"detail": "down"})");
  // The cloud is asked first. When it refuses, the cached action must stay, or the local list
  // would lose an action that still exists in the cloud.
  EXPECT_THROW(delete_action(*db, cloud.client, id), zoral::ai::ProxyError);
  EXPECT_EQ(cached(id), 1);
  cloud.fake.clear_faults();
  EXPECT_EQ(delete_action(*db, cloud.client, id), ordered_json({{"success", true}}));
  EXPECT_EQ(cached(id), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM action_context_push_log"), 0);
}

TEST_F(ActionsTest, ToggleWritesTheCloudsStatus) {
  const std::string id = create(create_body("Rust"))["id"];
  EXPECT_EQ(toggle_action(*db, cloud.client, id)["status"], "paused");
  // The new status must reach the cached row too. The pattern accepts any time in a year from 2000
  // to 2099, since the real clock sets it.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM actions WHERE status = 'paused' AND updated_at LIKE '20%'"), 1);
}

TEST_F(ActionsTest, EveryKindOfCloudErrorRaisesWithItsMessage) {
  // One answer of the cloud and the error expected for it. The type_index lets an exception type
  // be stored as a value in the table.
  struct Case {
    int status;
    std::string detail;
    std::type_index kind;
  };
  // Two rows share status 429 and differ only in their text: "rate limit exceeded" must give the
  // rate limit error and "quota used" the usage limit error. The status alone cannot decide the
  // type.
  const std::vector<Case> cases = {{401, "bad signature", typeid(zoral::ai::ProxyAuthError)},
                                   {403, "not allowed", typeid(zoral::ai::ProxyAccessError)},
                                   {429, "rate limit exceeded", typeid(zoral::ai::ProxyRateLimitError)},
                                   {429, "quota used", typeid(zoral::ai::ProxyUsageLimitError)},
                                   {500, "boom", typeid(zoral::ai::ProxyError)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    // The text is pasted into the JSON without escaping, so a case must not contain quotes or
    // backslashes. The last row, for example, gives a detail of "boom".
    cloud.fake.fail("/api/actions", c.status, R"({"detail": ")" + c.detail + R"("})");
    const std::string message = test::proxy_error_of([&] { create(create_body("Rust")); }, c.kind);
    EXPECT_NE(message.find(c.detail), std::string::npos) << message;
    cloud.fake.clear_faults();
  }
  cloud.fake.refuse_connections();
  // A refused connection has no status or detail to judge by and gets an error type of its own.
  EXPECT_THROW(toggle_action(*db, cloud.client, "a1"), zoral::ai::ProxyConnectionError);
  // All five creates failed, and none may leave an action in the cache that the cloud never
  // accepted.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM actions"), 0);
}

TEST_F(ActionsTest, ParseTopicSendsContextOnlyWhenThereIsSome) {
  EXPECT_EQ(parse_action_topic(*db, cloud.client, "weekly rust news")["used_kg_context"], false);
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'Rust', 'rust news weekly')");
  index::sync_note_fts(*db, "n1");
  EXPECT_EQ(parse_action_topic(*db, cloud.client, "weekly rust news")["used_kg_context"], true);
  // The note still matches, so only the setting can keep the context out. The topic is parsed all
  // the same.
  update_ai_setting(*db, "ai_enabled", false);
  EXPECT_EQ(parse_action_topic(*db, cloud.client, "weekly rust news")["used_kg_context"], false);
}

}  // namespace
}  // namespace zoral::services::ai
