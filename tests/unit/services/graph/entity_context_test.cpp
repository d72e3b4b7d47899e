// The entity-context routes and the pre-cache pass against the fake cloud: the panel and what it
// shows as cached, each refusal of the summary route, the budget and the cloud switch, what the
// pre-cache picks, skips and sends, and the first refusal ending a pass.
#include "services/graph/entity_context.hpp"

#include <gtest/gtest.h>

#include "database/init.hpp"
#include "kg/communities.hpp"
#include "kg/constants.hpp"
#include "kg/state.hpp"
#include "routers/kg_entity_context.hpp"
#include "support/cloud_client.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::graph {
namespace {

using http::Json;
// Exercises the entity-context routes through a router in the same process, and the pre-cache pass
// by a direct call, with a fake cloud recording each request. The tests arrange graph rows and
// settings in the database, act, then check the reply, the cache rows, the token usage and the
// requests sent. A summary is cached under the id of the last community run, so changing that
// value decides whether it is still current. The database is shared by all the tests here and
// emptied before each one.
constexpr const char* kSummaryPath = "/api/kg/summarize-entity";

class EntityContextTest : public ::testing::Test {
 protected:
  // Migrates once for the whole suite. This runs before any fixture object exists, so the
  // connection opened by the db member finds the tables ready.
  static void SetUpTestSuite() { database::init_db(test::shipped_migrations()); }
  void SetUp() override {
    // The tables outlive each test, so budget, cache, settings and the last run are reset here;
    // leftovers could turn a later summary into a refusal or a cache hit.
    db->exec_script(
        "DELETE FROM kg_entities; DELETE FROM kg_content_entities; DELETE FROM kg_threads;"
        " DELETE FROM kg_thread_entities; DELETE FROM kg_entity_context_cache; DELETE FROM kg_api_budget;"
        " DELETE FROM notes; DELETE FROM settings WHERE key = 'kg_enabled';"
        " UPDATE kg_processing_state SET value = '' WHERE key = 'leiden_last_run';");
    routers::add_kg_entity_context_routes(router);
  }

  // An entity linked to `items` notes of its own, each with a title, a date and a snippet.
  void entity_in_notes(const std::string& id, int items, const std::string& type = "topic") {
    // The item count is passed on to the entity as well, so it agrees with the links inserted
    // below.
    graph.entity(id, items, type);
    for (int i = 0; i < items; ++i) {
      const auto note = id + "-n" + std::to_string(i);
      // The day is built from one digit, so items may not exceed 9. Note n0 is dated 2026-01-01
      // and n2 2026-01-03, which makes the last one the newest.
      graph.note(note, "2026-01-0" + std::to_string(i + 1), "Title " + note);
      db->execute(
          "INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship, context_snippet,"
          " content_date) VALUES ('note', ?, ?, 'mentions', ?, ?)",
          {note, id, "<p>about <b>" + id + "</b></p>", "2026-01-0" + std::to_string(i + 1)});
    }
  }
  void set_last_run(const std::string& value) {
    db->execute("UPDATE kg_processing_state SET value = ? WHERE key = ?", {value, kg::LEIDEN_LAST_RUN_KEY});
  }
  void spend_budget(std::int64_t tokens) {
    // In SQLite date('now') is the UTC day, so the tokens are booked on that day.
    db->execute("INSERT INTO kg_api_budget (date, tokens_used, calls_count) VALUES (date('now'), ?, 1)", {tokens});
  }
  std::int64_t tokens_today() { return kg::get_today_usage(*db).tokens_used; }
  std::int64_t cached_rows(const std::string& run_id) {
    return (*db->query_one("SELECT COUNT(*) AS n FROM kg_entity_context_cache WHERE leiden_run_id = ?", {run_id}))["n"]
        .as_int();
  }

  http::Response call(const std::string& method, const std::string& path) {
    http::Request request;
    request.method = method;
    request.path = path;
    return router.dispatch(request);
  }
  std::size_t pre_cache() {
    // The pass takes a function that opens connections, not the fixture's own connection. Its
    // result is the number of summaries it made.
    return _pre_cache_entity_contexts([] { return database::get_connection(); });
  }

  // Declared before graph, which is built from *db; members are initialised in the order of
  // declaration.
  std::unique_ptr<database::Connection> db = database::get_connection();
  test::KgGraphFixtures graph{*db};
  test::InstalledCloudClient cloud;
  http::Router router;
};

TEST_F(EntityContextTest, ThePanelListsItemsAndThreadsAndShowsOnlyTheCurrentRunsSummary) {
  entity_in_notes("rust", 3);
  graph.thread("t1", {"rust"}, "Systems");
  graph.thread("t2", {"rust"}, "Old", "archived");
  EXPECT_EQ(call("GET", "/api/kg/entity-context/missing").status, 404);

  const auto summary = call("POST", "/api/kg/entity-context/rust/summary");
  ASSERT_EQ(summary.status, 200) << summary.body;
  const auto made = Json::parse(summary.body);
  EXPECT_EQ(made["cached_summary"]["relationship_summary"], "Entity rust (topic) appears in 3 items.");
  // The archived thread "Old" is left out, here and in the panel below.
  EXPECT_EQ(made["threads"], Json::parse(R"([{"id": "", "name": "Systems"}])"));

  // Made before any community run: stored under an empty run id, never shown as cached.
  auto panel = Json::parse(call("GET", "/api/kg/entity-context/rust").body);
  EXPECT_TRUE(panel["cached_summary"].is_null());
  EXPECT_EQ(panel["content_count_by_type"], Json::parse(R"({"note": 3})"));
  EXPECT_EQ(panel["content_items"][0]["title"], "Title rust-n2");  // newest first
  EXPECT_EQ(panel["threads"], Json::parse(R"([{"id": "t1", "name": "Systems"}])"));

  set_last_run("2026-01-10 10:00:00");
  // A second summary is needed, because the first was not stored under this run and would not be
  // shown for it.
  ASSERT_EQ(call("POST", "/api/kg/entity-context/rust/summary").status, 200);
  panel = Json::parse(call("GET", "/api/kg/entity-context/rust").body);
  EXPECT_EQ(panel["cached_summary"]["interaction_pattern"], "Mentioned 3 times");
  set_last_run("2026-01-11 10:00:00");  // the next community run makes it stale
  EXPECT_TRUE(Json::parse(call("GET", "/api/kg/entity-context/rust").body)["cached_summary"].is_null());
}

TEST_F(EntityContextTest, TheSummarySendsPlainSnippetsAndCountsItsTokens) {
  entity_in_notes("rust", 3);
  ASSERT_EQ(call("POST", "/api/kg/entity-context/rust/summary").status, 200);
  const auto sent = Json::parse(cloud.fake.requests_to(kSummaryPath).at(0).body);
  // The stored snippet is "<p>about <b>rust</b></p>"; its tags are stripped before sending.
  EXPECT_EQ(sent["content_items"][0]["snippet"], "about rust");
  EXPECT_EQ(sent["total_content_count"], 3);
  EXPECT_GT(tokens_today(), 0);
}

TEST_F(EntityContextTest, TheSummaryRefusesWithItsStatus) {
  entity_in_notes("rust", 3);
  graph.entity("lonely");
  // Each case brings about one reason to refuse. The cases run in order on the same database and
  // fake cloud, so the loop undoes the arrangement after each one.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string entity;
    int status;
    std::string detail;
  } cases[] = {
      {"unknown entity", [] {}, "missing", 404, "Entity not found"},
      {"no items", [] {}, "lonely", 400, "No content items for this entity"},
      {"interactive budget spent", [&] { spend_budget(kg::DAILY_BUDGET_TOKENS); }, "rust", 429,
       "AI usage limit reached"},
      {"usage quota refused", [&] { cloud.fake.fail(kSummaryPath, 429, R"({"detail": "Quota used up"})"); }, "rust",
       429, "AI usage limit reached"},
      {"server error", [&] { cloud.fake.fail(kSummaryPath, 500, R"({"detail": "boom"})"); }, "rust", 500,
       "Failed to generate summary: "},
      {"cloud use off", [&] { db->execute("INSERT INTO settings (key, value) VALUES ('kg_enabled', 'false')"); },
       "rust", 409, ""},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto reply = call("POST", "/api/kg/entity-context/" + c.entity + "/summary");
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Compares only the start of the detail, so a case can leave out text that follows it. The
    // detail must be a string, or get would throw.
    EXPECT_TRUE(Json::parse(reply.body)["detail"].get<std::string>().starts_with(c.detail)) << c.name << reply.body;
    cloud.fake.clear_faults();
    // Without this, the spent budget would also refuse the cases after it and hide the reason they
    // test.
    db->exec_script("DELETE FROM kg_api_budget; DELETE FROM settings WHERE key = 'kg_enabled';");
  }
  // Only the two cloud faults reached the cloud; nothing was cached.
  EXPECT_EQ(cloud.fake.requests_to(kSummaryPath).size(), 2u);
  EXPECT_EQ(cached_rows(""), 0);
}

TEST_F(EntityContextTest, PreCachePicksNonPersonEntitiesInThreeItemsNotCachedForThisRun) {
  entity_in_notes("rust", 4);
  entity_in_notes("go", 3);
  entity_in_notes("ada", 5, "person");
  entity_in_notes("pair", 2);
  set_last_run("run-1");
  // Stores an empty summary for "go" under the current run; that is enough for the pass to skip
  // it.
  upsert_entity_context(*db, "go", Json::object(), {}, "run-1");

  // Only "rust" is left: "go" is cached, "ada" is a person, and "pair" appears in only two items.
  EXPECT_EQ(pre_cache(), 1u);
  const auto requests = cloud.fake.requests_to(kSummaryPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].body)["entity_name"], "Entity rust");
  // The row stored for "go" above plus the new one for "rust".
  EXPECT_EQ(cached_rows("run-1"), 2);
  EXPECT_GT(tokens_today(), 0);

  EXPECT_EQ(pre_cache(), 0u);  // everything is cached for this run
  EXPECT_EQ(cloud.fake.requests_to(kSummaryPath).size(), 1u);
}

TEST_F(EntityContextTest, PreCacheAsksNothingWithoutARunBudgetOrCloud) {
  entity_in_notes("rust", 3);
  EXPECT_EQ(pre_cache(), 0u);  // no community run yet
  set_last_run("run-1");
  // Background work has a budget constant of its own, apart from the daily one that stops the
  // summary route.
  spend_budget(kg::BACKGROUND_BUDGET_TOKENS);
  EXPECT_EQ(pre_cache(), 0u);
  // Lifts the budget stop before turning the cloud off, so that the switch alone accounts for the
  // next zero.
  db->exec_script("DELETE FROM kg_api_budget; INSERT INTO settings (key, value) VALUES ('kg_enabled', 'false');");
  EXPECT_EQ(pre_cache(), 0u);
  EXPECT_TRUE(cloud.fake.requests_to(kSummaryPath).empty());
}

TEST_F(EntityContextTest, TheFirstCloudRefusalEndsThePass) {
  entity_in_notes("rust", 4);
  entity_in_notes("go", 3);
  set_last_run("run-1");
  cloud.fake.fail(kSummaryPath, 503, R"({"detail": "down"})");
  EXPECT_EQ(pre_cache(), 0u);
  // Two entities were waiting, but one request went out: after a refusal the pass stops instead of
  // trying the next.
  EXPECT_EQ(cloud.fake.requests_to(kSummaryPath).size(), 1u);
  EXPECT_EQ(cached_rows("run-1"), 0);
}

}  // namespace
}  // namespace zoral::services::graph
