// The weighted entity graph on a migrated database (PPMI, hubs, feedback, vertex order, live
// content), the adaptive resolution, and the graph library refusing bad input without aborting.
#include "kg/graph.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using test::numbered;

TEST(Ppmi, FollowsTheItemCounts) {
  struct Case {
    double strength;
    std::int64_t a, b, linked;
    double expected;
  };
  for (const auto& c : std::vector<Case>{
           {2.0, 10, 5, 100, 2.0},     // log2(2 x 100 / 50)
           {5.0, 100, 100, 1000, 0.0},  // PMI -1: no weight
           {50.0, 2, 10, 100, 0.0},     // an end below the floor of 3 items
           {1.0, 3, 3, 9, 0.0},         // PMI exactly 0
           {1.0, 3, 3, 0, 0.0},         // no linked item at all
       })
    EXPECT_NEAR(ppmi(c.strength, c.a, c.b, c.linked), c.expected, 1e-9)
        << c.strength << " " << c.a << " " << c.b << " " << c.linked;
}

TEST(HubRule, SharesAndFloor) {
  struct Case {
    std::int64_t entity_items, linked_items;
    bool hub;
  };
  for (const auto& c : std::vector<Case>{{30, 100, false}, {31, 100, true}, {15, 40, true}, {14, 40, false},
                                         {10, 20, false}, {0, 0, false}})
    EXPECT_EQ(is_hub_entity(c.entity_items, c.linked_items), c.hub) << c.entity_items << " of " << c.linked_items;
}

class GraphTest : public ::testing::Test {
 protected:
  GraphTest() {
    // 40 items, each with a filler entity of its own so that all count in N.
    for (const auto& id : numbered("n", 0, 40)) store.link("note", id, "filler-" + id);
  }
  test::MigratedDatabase db;
  test::KgGraphFixtures store{*db};
};

TEST_F(GraphTest, NoEdgesGiveAnEmptyGraphWithoutHubs) {
  store.link_notes("h", numbered("n", 0, 20));
  const auto built = build_cooccurrence_graph(*db);
  EXPECT_EQ(built.graph.vertex_count(), 0u);
  EXPECT_TRUE(built.hub_entities.empty());
}

TEST_F(GraphTest, WeighsEdgesAndLeavesHubsOut) {
  store.link_notes("b", numbered("n", 0, 3));
  store.link_notes("a", numbered("n", 0, 3));
  store.link_notes("c", numbered("n", 3, 6));
  store.link_notes("d", numbered("n", 3, 6));
  store.link_notes("e", numbered("n", 6, 9));
  store.link_notes("h", numbered("n", 10, 25));  // 15 of 40: a hub
  store.link_notes("rare", {"n30", "n31"});
  store.edge("b", "a");
  store.edge("a", "b");  // stored in both orientations: two parallel edges
  store.edge("c", "d");
  store.edge("d", "e");
  store.edge("a", "h", 9.0);
  store.edge("c", "rare", 9.0);
  store.feedback("c", 0.5);
  store.feedback("c", 0.8);           // the lowest global multiplier holds
  store.feedback("a", 0.1, "thread");  // scoped to a thread: no effect
  store.feedback("e", 0.0);            // removes d-e, keeps both ends

  const auto built = build_cooccurrence_graph(*db);
  const double full = std::log2(40.0 / 9.0);
  EXPECT_EQ(built.hub_entities, (std::unordered_set<std::string>{"h"}));
  EXPECT_EQ(built.graph.entity_ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  ASSERT_EQ(built.graph.edge_count(), 3u);
  EXPECT_EQ(built.graph.endpoints, (std::vector<std::int64_t>{1, 0, 0, 1, 2, 3}));
  EXPECT_NEAR(built.graph.weights[0], full, 1e-9);
  EXPECT_NEAR(built.graph.weights[1], full, 1e-9);
  EXPECT_NEAR(built.graph.weights[2], full * 0.5, 1e-9);
}

TEST_F(GraphTest, ContentMapHoldsLiveItemsOnly) {
  store.note("live");
  store.note("gone");
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'gone'");
  store.link_notes("x", {"live", "gone", "never-stored"});
  store.link("person_note", "p-missing", "x");
  store.link("web", "w1", "x");  // a type without a table of its own stays
  const auto map = get_entity_content_map(*db);
  EXPECT_EQ(map.at("x"), (std::set<ContentKey>{{"note", "live"}, {"web", "w1"}}));
}

WeightedGraph graph_of(std::size_t vertices, std::size_t edges) {
  WeightedGraph graph;
  for (std::size_t i = 0; i < vertices; ++i) graph.entity_ids.push_back("v" + std::to_string(i));
  for (std::size_t j = 0; j < edges; ++j) {
    graph.endpoints.push_back(static_cast<std::int64_t>(j % vertices));
    graph.endpoints.push_back(static_cast<std::int64_t>((j + 1) % vertices));
    graph.weights.push_back(1.0);
  }
  return graph;
}

TEST(AdaptiveResolution, FollowsDensityWithinItsBounds) {
  struct Case {
    std::size_t vertices, edges;
    double resolution;
  };
  for (const auto& c : std::vector<Case>{{10, 9, 0.4}, {100, 99, 0.05}, {4, 6, 0.5}, {1, 0, 0.1}, {0, 0, 0.1}})
    EXPECT_NEAR(compute_adaptive_resolution(graph_of(c.vertices, c.edges)), c.resolution, 1e-9)
        << c.vertices << " vertices, " << c.edges << " edges";
}

TEST(GraphLibrary, RefusesBadInputWithoutAborting) {
  auto outside = graph_of(3, 2);
  outside.endpoints[1] = 7;  // no such vertex
  auto unweighted = graph_of(3, 2);
  unweighted.weights.pop_back();
  auto negative = graph_of(3, 2);
  negative.weights[0] = -1.0;
  auto not_a_number = graph_of(3, 2);
  not_a_number.weights[1] = std::nan("");
  const std::vector<std::pair<WeightedGraph, LeidenParameters>> cases = {
      {outside, {}},
      {unweighted, {}},
      {negative, {}},
      {not_a_number, {}},
      {graph_of(3, 2), {0.1, std::vector<std::int64_t>{0, 1}}},     // one start entry short
      {graph_of(3, 2), {0.1, std::vector<std::int64_t>{0, 5, 9}}},  // start numbers of n and more
  };
  for (const auto& [graph, parameters] : cases)
    EXPECT_THROW(leiden_membership(graph, parameters), GraphLibraryError);
  EXPECT_THROW(weighted_modularity(graph_of(3, 2), {0, 1}), GraphLibraryError);
  EXPECT_EQ(leiden_membership(graph_of(3, 2), {0.1}).size(), 3u);  // the library is still usable
  EXPECT_EQ(graph_library_version().substr(0, 4), "0.10");
}

}  // namespace
}  // namespace zoral::kg
