// The developer routes through the application's router: mounted only for DEV_MODE "true" in any
// letter case on a loopback address, request validation, the allow-listed sort and the bound
// type filter, re-embedding with a failing cloud, the entities phase leaving the user's own
// people unlinked, the community-pass lock, and the re-run's resolution.
#include <gtest/gtest.h>

#include <future>

#include "app/app.hpp"
#include "database/init.hpp"
#include "kg/community_pass.hpp"
#include "kg/embeddings.hpp"
#include "routers/kg_debug.hpp"
#include "support/cloud_client.hpp"
#include "support/kg_fixtures.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::routers {
namespace {

using namespace std::chrono_literals;
using http::Json;
using test::numbered;

// Seeds a small knowledge graph, calls the developer routes on it and compares the replies with
// the rows left in the database. The tests write through the fixture's own connection, directly or
// by way of the graph helpers, and read back through the same one after the route has run. The
// schema is set up once for the suite, so SetUp has to empty the tables before each test. The
// routes are mounted directly on the fixture's router; only the mounting test builds the
// application's router, where the developer switch decides.
class KgDebugRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database::init_db(test::shipped_migrations()); }
  void SetUp() override {
    // Processing-state rows are blanked, not deleted, so the routes still find them, and the
    // entities test relies on the blank value to see that its mark has not moved. Of the settings
    // only the user's own person ids are removed. A table missing from this list would carry rows
    // from one test into the next.
    db->exec_script(
        "DELETE FROM kg_entities; DELETE FROM kg_content_entities; DELETE FROM kg_entity_relationships;"
        " DELETE FROM kg_threads; DELETE FROM kg_thread_entities; DELETE FROM kg_thread_content;"
        " DELETE FROM kg_embeddings; DELETE FROM notes; DELETE FROM reads; DELETE FROM finds; DELETE FROM tasks;"
        " DELETE FROM google_calendar_events; DELETE FROM digests; DELETE FROM entity_tags; DELETE FROM people;"
        " DELETE FROM person_interactions; DELETE FROM settings WHERE key = 'kg_self_person_ids';"
        " UPDATE kg_processing_state SET value = '';");
    add_kg_debug_routes(router);
  }

  http::Response call(const std::string& method, const std::string& path, http::HeaderList query = {},
                      std::string body = "") {
    http::Request request;
    request.method = method;
    request.path = path;
    request.query = std::move(query);
    request.body = std::move(body);
    return router.dispatch(request);
  }
  // ASSERT macros work only in functions returning void, so a status other than 200 is recorded
  // here and the body is parsed all the same. Errors that a route reports inside a 200 reply pass
  // through to the caller.
  Json json_call(const std::string& method, const std::string& path, http::HeaderList query = {},
                 std::string body = "") {
    const auto reply = call(method, path, std::move(query), std::move(body));
    EXPECT_EQ(reply.status, 200) << path << " " << reply.body;
    return Json::parse(reply.body);
  }
  // The query has to name its result n and return a row.
  std::int64_t count(const std::string& sql) { return (*db->query_one(sql))["n"].as_int(); }

  // Cliques of three entities sharing live notes of their own, among enough other links for PPMI.
  void cliques(int how_many) {
    // Each of these notes is linked to a filler entity of its own, so no two fillers share a note
    // and they form no community. They only enlarge the total against which PPMI weighs the shared
    // notes of the cliques.
    for (const auto& id : numbered("spread", 0, 60)) graph.link("note", id, "filler-" + id);
    // The prefixes c0-, c1- and so on keep the cliques' entities apart, so two cliques should be
    // found as two communities.
    for (int c = 0; c < how_many; ++c) graph.clique("c" + std::to_string(c) + "-", 3);
  }

  // Members are initialised in the order they are declared, so the connection must stand before
  // the graph helper that takes a reference to it.
  std::unique_ptr<database::Connection> db = database::get_connection();
  test::KgGraphFixtures graph{*db};
  test::InstalledCloudClient cloud;
  http::Router router;
};

TEST_F(KgDebugRoutes, MountedOnlyForTrueInAnyCaseOnALoopbackAddress) {
  struct Case {
    const char* dev_mode;
    // A null pointer stands for the variable being unset. The last value has a leading blank and
    // is refused: letter case is ignored, but blanks are not trimmed.
    int status;
  } cases[] = {{nullptr, 404}, {"false", 404}, {"TRUE", 200}, {" true", 404}};
  for (const auto& c : cases) {
    auto app_router = app::build_router(app::developer_routes_enabled(c.dev_mode, "127.0.0.1"));
    for (const auto* method : {"GET", "POST"}) {
      http::Request request;
      request.method = method;
      // SetUp has emptied the graph, so the phase triggered here has nothing to detect and still
      // answers 200.
      request.path = std::string(method) == "GET" ? "/api/kg/debug/health" : "/api/kg/debug/trigger/leiden";
      EXPECT_EQ(app_router->dispatch(request).status, c.status) << (c.dev_mode ? c.dev_mode : "unset") << method;
    }
  }
  EXPECT_TRUE(app::developer_routes_enabled("true", "::1"));
  EXPECT_FALSE(app::developer_routes_enabled("true", "0.0.0.0"));
  EXPECT_FALSE(app::developer_routes_enabled("true", "192.168.1.20"));
}

TEST_F(KgDebugRoutes, HealthReportsTheGraphLibrarysVersion) {
  const auto health = json_call("GET", "/api/kg/debug/health");
  EXPECT_FALSE(health["checks"]["igraph_version"].get<std::string>().empty());
  EXPECT_EQ(health["checks"]["sqlite_vec_available"], false);
}

TEST_F(KgDebugRoutes, OutOfRangeValuesAnswer422) {
  // Most rows put one value outside its range, with top_k tried on both sides, at 0 and 51. The
  // row with only a content_type is refused for its missing content_id.
  const std::pair<std::string, http::HeaderList> reads[] = {
      {"/api/kg/debug/entities", {{"limit", "0"}}},
      {"/api/kg/debug/entities", {{"offset", "-1"}}},
      {"/api/kg/debug/threads", {{"limit", "201"}}},
      {"/api/kg/debug/embeddings/similar", {{"content_type", "note"}, {"content_id", "n"}, {"top_k", "0"}}},
      {"/api/kg/debug/embeddings/similar", {{"content_type", "note"}, {"content_id", "n"}, {"top_k", "51"}}},
      {"/api/kg/debug/embeddings/similar", {{"content_type", "note"}}},
      {"/api/kg/debug/budget", {{"days", "31"}}},
      {"/api/kg/debug/cooccurrence-graph", {{"min_evidence", "0"}}},
      {"/api/kg/debug/feedback", {{"limit", "0"}}},
  };
  for (const auto& [path, query] : reads) EXPECT_EQ(call("GET", path, query).status, 422) << path;
  // 1e400 is valid JSON syntax but exceeds the largest double, about 1.8e308, so it cannot be kept
  // as a finite number. The last body lacks its content_id.
  const std::pair<std::string, std::string> bodies[] = {
      {"/api/kg/debug/leiden-rerun", R"({"resolution_parameter": -0.5})"},
      {"/api/kg/debug/leiden-rerun", R"({"resolution_parameter": 1e400})"},
      {"/api/kg/debug/leiden-rerun", R"({"resolution_parameter": "high"})"},
      {"/api/kg/debug/trigger/reembed", R"({"content_type": "note"})"},
  };
  for (const auto& [path, body] : bodies) EXPECT_EQ(call("POST", path, {}, body).status, 422) << body;
  // The phase is part of the path, and an unknown one gets 400 with the accepted names, not the
  // 422 of a bad value.
  const auto unknown = call("POST", "/api/kg/debug/trigger/graph");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body)["detail"], "Unknown phase: graph. Use: entities, embeddings, leiden");
}

TEST_F(KgDebugRoutes, SortAndOrderFallBackToTheAllowList) {
  graph.entity("a", 5);
  graph.entity("b", 9);
  graph.entity("c", 1);
  const auto ids = [&](http::HeaderList query) {
    std::vector<std::string> order;
    const auto page = json_call("GET", "/api/kg/debug/entities", std::move(query));
    for (const auto& entity : page["entities"]) order.push_back(entity["id"]);
    return order;
  };
  const std::vector<std::string> by_mentions = {"b", "a", "c"};
  // The two parameters fall back separately. Sorting by id is not allowed, so mentions are used,
  // while asc is kept: c with 1, a with 5, b with 9. A real sort by id would have given a, b, c.
  EXPECT_EQ(ids({{"sort", "id"}, {"order", "asc"}}), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids({{"sort", "id"}}), by_mentions);
  EXPECT_EQ(ids({{"order", "up"}}), by_mentions);
  EXPECT_EQ(ids({{"sort", "name; DROP TABLE kg_entities"}, {"order", "asc; --"}}), by_mentions);
  EXPECT_EQ(ids({{"sort", "name"}, {"order", "asc"}}), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(json_call("GET", "/api/kg/debug/entities", {{"entity_type", "tool"}})["total"], 0);
}

TEST_F(KgDebugRoutes, TheGraphKeepsTheNamedTypesAndTheLinksBetweenThem) {
  graph.entity("p", 1, "person");
  graph.entity("t", 1, "tool");
  graph.entity("x", 1, "topic");
  graph.edge("p", "t");
  graph.edge("t", "x");
  // The blank after the comma must be trimmed, or tool would match nothing and only one node would
  // remain.
  const auto kept = json_call("GET", "/api/kg/debug/cooccurrence-graph", {{"entity_types", "person, tool"}});
  EXPECT_EQ(kept["stats"]["total_nodes"], 2);
  // The total counts both links before filtering. Only p to t has both ends among the named types;
  // t to x goes because x is a topic. One link out of the 2 * 1 / 2 = 1 possible between two nodes
  // gives density 1.0.
  EXPECT_EQ(kept["stats"]["total_edges"], 2);
  EXPECT_EQ(kept["stats"]["filtered_edges"], 1);
  EXPECT_EQ(kept["stats"]["density"], 1.0);
  // Pasted into the SQL text, this value would make the condition true for every row. Bound as a
  // parameter it is just a type name that no entity has.
  const auto hostile = json_call("GET", "/api/kg/debug/cooccurrence-graph", {{"entity_types", "x') OR ('1'='1"}});
  EXPECT_EQ(hostile["stats"]["total_nodes"], 0);
}

TEST_F(KgDebugRoutes, ReembeddingKeepsTheChunksWhileTheCloudFails) {
  test::KgFixtures(*db).note("n1", std::nullopt, "Garden plans for the spring: tomatoes, beans and a new compost heap.");
  const auto first = kg::generate_embeddings_for_item(*db, "note", "n1");
  // Chunks must exist before the failure is tried, otherwise the later comparison would hold
  // between two empty lists.
  ASSERT_GT(first.stored, 0) << first.error.value_or("");
  // Reads the stored vectors afresh on each call, ordered by chunk so that two readings can be
  // compared element by element.
  const auto chunks = [&] {
    std::vector<database::Blob> stored;
    for (const auto& row :
         db->query("SELECT embedding FROM kg_embeddings WHERE content_id = 'n1' ORDER BY chunk_index"))
      stored.push_back(row["embedding"].as_blob());
    return stored;
  };
  const auto before = chunks();
  const std::string body = R"({"content_type": "note", "content_id": "n1"})";

  cloud.fake.fail("/api/embed", 500, R"({"detail": "down"})");
  auto reply = json_call("POST", "/api/kg/debug/trigger/reembed", {}, body);
  EXPECT_FALSE(reply["error"].is_null());
  // Old chunks go only once their replacements have been made, so a failed call deletes none and
  // the note keeps its embeddings.
  EXPECT_EQ(reply["deleted_chunks"], 0);
  EXPECT_EQ(chunks(), before);

  cloud.fake.clear_faults();
  reply = json_call("POST", "/api/kg/debug/trigger/reembed", {}, body);
  EXPECT_TRUE(reply["error"].is_null());
  EXPECT_EQ(reply["stored"], static_cast<std::int64_t>(before.size()));  // unchanged texts sent again
  EXPECT_EQ(reply["deleted_chunks"], static_cast<std::int64_t>(before.size()));
}

TEST_F(KgDebugRoutes, TheEntitiesPhaseLeavesTheUsersOwnPeopleUnlinked) {
  test::KgFixtures store(*db);
  store.person("me", "Yu Self");
  store.note("n1");
  store.interaction("note", "n1", "Yu", "me");
  store.tag("note", "n1", "Alpha");
  store.tag("note", "n1", "Beta");
  // The setting is a JSON array of person ids and has to be stored before the phase runs. The note
  // then has three candidates, one person and two tags, and only the tags are linked.
  db->execute("INSERT INTO settings (key, value) VALUES ('kg_self_person_ids', '[\"me\"]')");
  const auto reply = json_call("POST", "/api/kg/debug/trigger/entities");
  EXPECT_EQ(reply["processed"], 1);
  EXPECT_EQ(reply["errors"], 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kg_content_entities WHERE content_id = 'n1'"), 2);
  // The count of 2 alone does not tell which candidate was left out; this query shows that it was
  // the user.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kg_content_entities ce JOIN kg_entities e ON e.id = ce.entity_id"
                  " WHERE e.zoral_person_id = 'me'"),
            0);
  EXPECT_EQ(json_call("GET", "/api/kg/debug/processing-state")["content_hwm"]["value"], "");  // marks stay
}

TEST_F(KgDebugRoutes, DetectingPhasesWaitForTheCommunityPass) {
  cliques(2);
  auto held = kg::lock_community_pass();
  // The async policy is needed: a deferred call would not start until get, and wait_for would
  // report deferred instead of timeout.
  auto phase = std::async(std::launch::async, [&] { return call("POST", "/api/kg/debug/trigger/leiden"); });
  EXPECT_EQ(phase.wait_for(200ms), std::future_status::timeout);
  // The lock has to be released before get, which would otherwise wait for a phase that cannot
  // proceed.
  held.unlock();
  const auto reply = Json::parse(phase.get().body);
  EXPECT_EQ(reply["communities"], 2);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kg_threads WHERE status = 'active'"), 2);
}

TEST_F(KgDebugRoutes, TheRerunUsesTheGivenResolutionOrTheAdaptiveOne) {
  // This must come before the cliques are added, while the graph is still empty.
  EXPECT_EQ(json_call("POST", "/api/kg/debug/leiden-rerun")["error"], "Graph too small (0 vertices, need 3)");
  cliques(2);
  auto given = json_call("POST", "/api/kg/debug/leiden-rerun", {}, R"({"resolution_parameter": 0.2})");
  EXPECT_EQ(given["resolution_used"], 0.2);
  EXPECT_EQ(given["auto_computed"], false);
  EXPECT_EQ(given["communities"], 2);
  const auto adaptive = json_call("POST", "/api/kg/debug/leiden-rerun");
  EXPECT_EQ(adaptive["auto_computed"], true);
  // Zero is a given value, not a missing one, so it must not switch to the adaptive resolution.
  EXPECT_EQ(json_call("POST", "/api/kg/debug/leiden-rerun", {}, R"({"resolution_parameter": 0})")["auto_computed"],
            false);
  // An empty object and no body at all mean the same thing, and the unchanged graph yields the
  // same adaptive value both times.
  EXPECT_EQ(adaptive["resolution_used"], json_call("POST", "/api/kg/debug/leiden-rerun", {}, "{}")["resolution_used"]);
}

}  // namespace
}  // namespace zoral::routers
