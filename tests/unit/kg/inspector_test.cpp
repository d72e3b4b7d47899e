// The inspector and the entity annotations on a migrated database: status words, items by
// type, the rebuild suggestion, and which associations are annotated and marked as cached.
#include "kg/inspector.hpp"

#include <gtest/gtest.h>

#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using test::numbered;

class InspectorTest : public ::testing::Test {
 protected:
  test::MigratedDatabase db;
  test::KgGraphFixtures graph{*db};
};

TEST_F(InspectorTest, PlainWordsCountsAndTheRebuildSuggestion) {
  graph.entity("a", 5);
  graph.entity("b", 2);
  // A dormant thread is shown as "Quiet"; the archived one below is left out of the list.
  graph.thread("t1", {"a", "b"}, "Launch", "dormant");
  graph.thread("t2", {"a"}, "Gone", "archived");
  // Two notes and one event make the three analysed items.
  graph.link_notes("a", {"n1", "n2"});
  graph.link("event", "e1", "a");
  graph.link("digest", "d1", "a");  // not counted
  for (const auto& id : numbered("x", 0, 4)) graph.edge("a", id);
  auto inspector = get_inspector(*db);
  EXPECT_EQ(inspector["items_analysed"], 3);
  EXPECT_EQ(inspector["items_by_type"]["note"], 2);
  // A type without items is listed with 0 and not left out.
  EXPECT_EQ(inspector["items_by_type"]["read"], 0);
  ASSERT_EQ(inspector["threads"].size(), 1u);
  EXPECT_EQ(inspector["threads"][0]["status"], "Quiet");
  // The ordered JSON type makes the order of the keys part of the comparison.
  EXPECT_EQ(inspector["threads"][0]["top_concepts"][0],
            nlohmann::ordered_json({{"name", "Entity a"}, {"type", "topic"}, {"mentions", 5}}));
  EXPECT_EQ(inspector["top_concepts"].size(), 2u);
  EXPECT_FALSE(inspector["suggest_rebuild"]);

  // That is 1 / 4 = 0.25. The second row, with multiplier 1.0, weakens nothing and does not cancel
  // the first.
  graph.feedback("a", 0.5);  // 1 weakened entity over 4 edges: above 0.2
  graph.feedback("a", 1.0);
  EXPECT_TRUE(get_inspector(*db)["suggest_rebuild"]);
}

TEST_F(InspectorTest, AnnotationsNeedThreeItemsAndRepeatPerRelationship) {
  graph.entity("wide");
  graph.entity("narrow");
  // With three notes, "wide" just reaches the minimum, and n1 is linked to both entities, so only
  // the item count can keep "narrow" out.
  graph.link_notes("wide", {"n1", "n2", "n3"});
  graph.link_notes("narrow", {"n1", "n2"});  // only two items: never annotated
  // A second relationship to the same note gives a second annotation, but `content_count` stays at
  // 3 because it counts items, not links.
  db->execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
              " VALUES ('note', 'n1', 'wide', 'about')");
  db->execute("UPDATE kg_processing_state SET value = 'run-1' WHERE key = 'leiden_last_run'");
  // The context counts as cached only while its run id equals the last run stored above.
  db->execute("INSERT INTO kg_entity_context_cache (entity_id, leiden_run_id) VALUES ('wide', 'run-1')");

  auto annotations = get_entity_annotations(*db, "note", "n1")["annotations"];
  ASSERT_EQ(annotations.size(), 2u) << annotations.dump();
  for (const auto& annotation : annotations) {
    EXPECT_EQ(annotation["entity_id"], "wide");
    EXPECT_EQ(annotation["content_count"], 3);
    EXPECT_TRUE(annotation["has_cached_context"]);
  }
  db->execute("UPDATE kg_processing_state SET value = 'run-2' WHERE key = 'leiden_last_run'");  // the cache went stale
  EXPECT_FALSE(get_entity_annotations(*db, "note", "n1")["annotations"][0]["has_cached_context"]);

  // A missing cache table only turns the mark off and the annotations still come. It is dropped
  // before the association table, without which the list is empty and nothing is thrown.
  db->execute("DROP TABLE kg_entity_context_cache");
  EXPECT_FALSE(get_entity_annotations(*db, "note", "n1")["annotations"][0]["has_cached_context"]);
  db->execute("DROP TABLE kg_content_entities");
  EXPECT_TRUE(get_entity_annotations(*db, "note", "n1")["annotations"].empty());
}

}  // namespace
}  // namespace zoral::kg
