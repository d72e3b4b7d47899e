// Community detection on a migrated database: the trigger (edges, weighted changes, time forms),
// the seed from the saved partition, and Leiden with a fixed random seed (small communities
// dropped, the saved partition, small and edge-less graphs, mega-thread re-runs).
#include "kg/communities.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kg/state.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using test::numbered;

constexpr LeidenOptions kSeeded{42};

class CommunitiesTest : public ::testing::Test {
 protected:
  void last_run(const std::string& value) { set_state_value(*db, LEIDEN_LAST_RUN_KEY, value); }
  void partition(const std::string& json) { set_state_value(*db, LEIDEN_PARTITION_KEY, json); }
  nlohmann::json saved_partition() { return nlohmann::json::parse(state_value(*db, LEIDEN_PARTITION_KEY)); }
  void changed(const std::string& table, const std::string& id, const std::string& updated_at) {
    static const std::map<std::string, std::string> inserts = {
        {"notes", "INSERT INTO notes (id, text, date, timestamp, updated_at) VALUES (?1, 't', '2026-01-01', ?2, ?2)"},
        {"tasks", "INSERT INTO tasks (id, text, updated_at) VALUES (?1, 't', ?2)"},
        {"finds", "INSERT INTO finds (id, name, updated_at) VALUES (?1, 'f', ?2)"},
    };
    db->execute(inserts.at(table), {id, updated_at});
  }
  // A clique whose members share `items` live notes of their own (so every pair has a positive PPMI).
  void clique(const std::string& prefix, int size, int items, double strength = 3.0) {
    const auto members = numbered(prefix, 0, size);
    for (const auto& note : numbered(prefix + "-n", 0, items)) store.note(note);
    for (const auto& member : members) store.link_notes(member, numbered(prefix + "-n", 0, items));
    for (std::size_t i = 0; i < members.size(); ++i)
      for (std::size_t j = i + 1; j < members.size(); ++j) store.edge(members[i], members[j], strength);
  }
  // Three cliques of 3, the first linking `first_items` items and the others 10 each; their
  // weights lie far above every resolution tried, so each stays one community.
  WeightedGraph three_cliques(int first_items) {
    clique("big", 3, first_items, 50.0);
    clique("mid", 3, 10, 50.0);
    clique("low", 3, 10, 50.0);
    spread_items(200);
    return build_cooccurrence_graph(*db).graph;
  }
  void spread_items(int count) {  // items of their own that only raise N
    for (const auto& id : numbered("spread", 0, count)) store.link("note", id, "filler-" + id);
  }

  test::MigratedDatabase db;
  test::KgGraphFixtures store{*db};
};

TEST_F(CommunitiesTest, TriggerCountsEdgesThenWeightedChanges) {
  EXPECT_FALSE(should_run_leiden(*db));
  store.edge("a", "b");
  store.edge("b", "c");
  EXPECT_FALSE(should_run_leiden(*db));  // never run, 2 edges
  store.edge("c", "d");
  EXPECT_TRUE(should_run_leiden(*db));  // 3 edges

  struct Case {
    std::vector<std::pair<std::string, std::string>> rows;  // table, updated_at
    bool due;
  };
  const std::string after = "2026-01-01T12:00:00+00:00";
  const std::vector<Case> cases = {
      {{{"notes", after}, {"notes", after}, {"notes", after}}, true},          // 3.0
      {{{"notes", after}, {"notes", after}, {"tasks", after}}, false},         // 2.7
      {std::vector<std::pair<std::string, std::string>>(10, {"finds", after}), false},  // 1.5
      {{{"notes", after}, {"notes", after}, {"notes", "2026-01-01T10:30:00Z"}}, false},  // one is older
      // The same instants in other forms: 12:30+02:00 is 10:30 UTC, before the run; 13:30+02:00 after it.
      {{{"notes", "2026-01-01T12:30:00+02:00"}, {"notes", after}, {"notes", after}}, false},
      {{{"notes", "2026-01-01T13:30:00+02:00"}, {"notes", "2026-01-01 11:30:00"}, {"notes", after}}, true},
  };
  int next = 0;
  for (const auto& c : cases) {
    db->exec_script("DELETE FROM notes; DELETE FROM tasks; DELETE FROM finds;");
    last_run("2026-01-01 11:00:00");
    for (const auto& [table, updated_at] : c.rows) changed(table, "row" + std::to_string(++next), updated_at);
    EXPECT_EQ(should_run_leiden(*db), c.due) << "case " << next;
  }
}

TEST_F(CommunitiesTest, SeedKeepsSavedCommunitiesAndCompactsNumbers) {
  WeightedGraph graph;
  graph.entity_ids = {"a", "b", "e", "f"};
  struct Case {
    std::string saved;
    std::optional<std::vector<std::int64_t>> seed;
  };
  const std::vector<Case> cases = {
      // saved a b c d in 0 0 0 1: e and f start alone (2 and 3 before compaction)
      {R"({"entity_ids": ["a", "b", "c", "d"], "membership": [0, 0, 0, 1]})", std::vector<std::int64_t>{0, 0, 1, 2}},
      // saved numbers far above the vertex count, from a larger graph
      {R"({"entity_ids": ["f", "a"], "membership": [7, 9]})", std::vector<std::int64_t>{0, 1, 2, 3}},
      {R"({"entity_ids": ["b", "a"], "membership": [7, 7]})", std::vector<std::int64_t>{0, 0, 1, 2}},
      {R"({"entity_ids": [], "membership": []})", std::vector<std::int64_t>{0, 1, 2, 3}},
      {R"({"entity_ids": ["a", "b"], "membership": [0]})", std::nullopt},  // lengths differ
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    partition(c.saved);
    EXPECT_EQ(load_previous_partition(*db, graph), c.seed) << c.saved;
  }
}

TEST_F(CommunitiesTest, DetectsCommunitiesAndSavesOnlyThoseKept) {
  spread_items(60);
  clique("pair", 2, 4);
  clique("five", 5, 4);
  clique("four", 4, 4);
  const auto result = run_leiden(*db, kSeeded);
  ASSERT_EQ(result.communities.size(), 2u);
  EXPECT_EQ(result.communities[0], numbered("five", 0, 5));  // groups in vertex order: "five" < "four"
  EXPECT_EQ(result.communities[1], numbered("four", 0, 4));
  const auto saved = saved_partition();
  std::vector<std::string> ids = numbered("five", 0, 5);
  for (const auto& id : numbered("four", 0, 4)) ids.push_back(id);
  EXPECT_EQ(saved["entity_ids"], nlohmann::json(ids));
  EXPECT_EQ(saved["membership"], nlohmann::json({0, 0, 0, 0, 0, 1, 1, 1, 1}));

  // The next run starts from that partition and finds the same communities.
  EXPECT_EQ(run_leiden(*db, kSeeded).communities, result.communities);
}

TEST_F(CommunitiesTest, SmallOrEdgelessGraphsDetectNothing) {
  partition(R"({"entity_ids": ["x"], "membership": [0]})");
  spread_items(30);
  clique("pair", 2, 4);
  EXPECT_TRUE(run_leiden(*db, kSeeded).communities.empty());  // 2 vertices
  EXPECT_EQ(saved_partition()["entity_ids"], nlohmann::json({"x"}));

  // Three vertices whose only edges lose their weight: vertices without edges, each alone.
  store.link_notes("lone", numbered("pair-n", 0, 4));
  store.feedback("pair0", 0.0);
  store.feedback("pair1", 0.0);
  store.edge("pair0", "lone");
  EXPECT_TRUE(run_leiden(*db, kSeeded).communities.empty());
  EXPECT_EQ(saved_partition()["entity_ids"], nlohmann::json({"x"}));
}

TEST_F(CommunitiesTest, MegaThreadReRunsAtRisingResolutionsThenGivesUp) {
  // The first clique holds 0.8 of the content whatever the resolution.
  const auto graph = three_cliques(80);
  test::LogCapture log("zoral.kg");
  const auto communities = run_leiden_with_mega_check(graph, 0.1, std::nullopt, get_entity_content_map(*db), kSeeded);
  EXPECT_EQ(communities.size(), 3u);
  for (const auto* resolution : {"0.1500", "0.2250", "0.3375"})
    EXPECT_TRUE(log.contains(std::string("re-running at resolution ") + resolution)) << log.text();
  EXPECT_FALSE(log.contains("attempt 4"));
  EXPECT_TRUE(log.contains("Mega-thread persists after max retries, returning as-is"));
}

TEST_F(CommunitiesTest, BalancedCommunitiesRunOnce) {
  const auto graph = three_cliques(10);
  test::LogCapture log("zoral.kg");
  EXPECT_EQ(run_leiden_with_mega_check(graph, 0.1, std::nullopt, get_entity_content_map(*db), kSeeded).size(), 3u);
  EXPECT_FALSE(log.contains("Mega-thread"));
}

}  // namespace
}  // namespace zoral::kg
