// The knowledge-graph routes' read views on a migrated database: connection strengths and the
// 0.1 floor, thread and entity details (untitled digests, links to deleted items, deleted people),
// the status counts and the entity list's filter.
#include "kg/views.hpp"

#include <gtest/gtest.h>

#include "support/kg_fixtures.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using test::numbered;

// Each test gets a fixture of its own, so rows written by one test are never seen by another.
class ViewsTest : public ::testing::Test {
 protected:
  // A thread of `size` entities whose first `shared` are the given shared entities.
  void thread_with(const std::string& id, const std::vector<std::string>& shared, int size) {
    // Copies the shared ids first, then fills up with entities of the thread's own, so `size` must
    // be at least the number of shared ones. With 8 shared and size 10 it creates 2 more. Their
    // ids start with the thread's id, so two threads overlap only in what was passed as shared.
    auto members = shared;
    for (const auto& own : numbered(id + "-own", 0, size - static_cast<int>(shared.size()))) {
      graph.entity(own);
      members.push_back(own);
    }
    graph.thread(id, members);
    // Sets the stored count to the real membership, so the thread's row and its member rows agree
    // on the size that strength is divided by.
    db->execute("UPDATE kg_threads SET entity_count = ? WHERE id = ?", {size, id});
  }
  std::vector<std::string> shared_entities(int count) {
    const auto ids = numbered("shared", 0, count);
    // The counts fall by one per entity (100, 99, 98 and so on), so there are no ties and shared0
    // has a fixed place at the front.
    for (int i = 0; i < count; ++i) graph.entity(ids[i], 100 - i);  // most mentioned first
    return ids;
  }

  // Must stay above `graph`: members are built in the order of declaration, and the graph fixtures
  // take a reference to this database.
  test::MigratedDatabase db;
  test::KgGraphFixtures graph{*db};
};

// Strength is the shared count, capped at 5, divided by the smaller thread's size. 8 shared of 10
// give 5/10 = 0.5, and 3 of 3 give 1.0. 1 of 10 gives 0.1, which just meets the floor, while 1 of
// 11 gives about 0.09 and the pair is left out.
TEST_F(ViewsTest, ConnectionStrengthCountsAtMostFiveSharedOverTheSmallerThread) {
  const struct {
    int shared, smaller;
    std::optional<double> strength;  // nothing: not connected
  } cases[] = {{8, 10, 0.5}, {1, 10, 0.1}, {1, 11, std::nullopt}, {3, 3, 1.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.shared) + " shared, smaller " + std::to_string(c.smaller));
    // The cases share one database and reuse the ids a, b and shared0 onwards, so rows of the case
    // before would mix with the new ones.
    db->exec_script("DELETE FROM kg_threads; DELETE FROM kg_thread_entities; DELETE FROM kg_entities;");
    const auto shared = shared_entities(c.shared);
    thread_with("a", shared, c.smaller);
    // Twenty entities larger than a, so dividing by the wrong thread would show: the first case
    // would give 5/30 instead of 0.5.
    thread_with("b", shared, c.smaller + 20);
    const auto connections = get_thread_connections(*db)["connections"];
    if (!c.strength) {
      EXPECT_TRUE(connections.empty()) << connections.dump();
      continue;
    }
    ASSERT_EQ(connections.size(), 1u) << connections.dump();
    EXPECT_EQ(connections[0]["source_id"], "a");
    EXPECT_EQ(connections[0]["target_id"], "b");
    EXPECT_DOUBLE_EQ(connections[0]["strength"].get<double>(), *c.strength);
    // The listed names have the same cap as the strength: 8 shared entities list 5, while 3 list
    // all 3.
    EXPECT_EQ(connections[0]["shared_entities"].size(), std::min(c.shared, 5));
    EXPECT_EQ(connections[0]["shared_entities"][0], nlohmann::ordered_json({{"name", "Entity shared0"}, {"type", "topic"}}));
  }
}

// Threads a, c and d share the same two entities and b shares none. Archiving d removes its pairs
// with a and c, while the dormant c still counts, so a and c remain with 2/4 = 0.5.
TEST_F(ViewsTest, ConnectionsLeaveArchivedThreadsAndUnsharedPairsOut) {
  const auto shared = shared_entities(2);
  thread_with("a", shared, 4);
  thread_with("b", {}, 4);
  thread_with("c", shared, 4);
  db->execute("UPDATE kg_threads SET status = 'dormant' WHERE id = 'c'");
  thread_with("d", shared, 4);
  db->execute("UPDATE kg_threads SET status = 'archived' WHERE id = 'd'");
  const auto connections = get_thread_connections(*db)["connections"];
  ASSERT_EQ(connections.size(), 1u) << connections.dump();
  EXPECT_EQ(connections[0]["source_id"], "a");
  EXPECT_EQ(connections[0]["target_id"], "c");
  EXPECT_DOUBLE_EQ(connections[0]["strength"].get<double>(), 0.5);
}

TEST_F(ViewsTest, ThreadDetailTitlesItsContentAndLeavesDigestsUntitled) {
  test::KgFixtures(*db).digest("d1");
  graph.note("n1", "2026-01-05", "Planning");
  graph.entity("e1", 3);
  graph.thread("t1", {"e1"}, "Launch");
  // The digest is a day later but less relevant than the note (0.4 against 0.8), so finding it
  // first shows that the date decides the order, not the score.
  db->execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id, relevance_score, content_date)"
              " VALUES ('t1', 'note', 'n1', 0.8, '2026-01-05'), ('t1', 'digest', 'd1', 0.4, '2026-01-06')");
  const auto detail = get_thread_detail(*db, "t1");
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["name"], "Launch");
  ASSERT_EQ((*detail)["content"].size(), 2u);
  EXPECT_EQ((*detail)["content"][0]["content_type"], "digest");  // latest first
  EXPECT_TRUE((*detail)["content"][0]["title"].is_null());
  EXPECT_EQ((*detail)["content"][1]["title"], "Planning");
  EXPECT_EQ((*detail)["entities"][0]["id"], "e1");
  // An unknown id gives an empty optional rather than an empty detail.
  EXPECT_FALSE(get_thread_detail(*db, "missing"));
}

// 25 linked notes a day apart, the five newest deleted: the detail still shows 20, the newest
// standing one first, each titled as the graph shows titles (markup removed).
TEST_F(ViewsTest, EntityDetailShowsTheNewestTwentyLinksThatStillStand) {
  graph.entity("e1", 25);
  for (int day = 1; day <= 25; ++day) {
    const auto id = "n" + std::to_string(day);
    // The zero keeps the dates sortable as text; without it "2026-01-9" would come after
    // "2026-01-10".
    const auto date = "2026-01-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
    // Day 20 carries the markup and a trailing space because it becomes the newest note once 21 to
    // 25 are deleted, so its title is the first one shown.
    graph.note(id, date, day == 20 ? "<b>Launch</b> plan " : "Note " + std::to_string(day));
    graph.link("note", id, "e1");
    // The link row has a date of its own; giving it the note's date makes the order of the links
    // certain.
    db->execute("UPDATE kg_content_entities SET content_date = ? WHERE content_id = ?", {date, id});
  }
  // Only the notes are flagged and their links stay. A limit of 20 applied before the deleted ones
  // are dropped would take n25 to n6 and leave just 15.
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id IN ('n21', 'n22', 'n23', 'n24', 'n25')");
  const auto content = (*get_entity_detail(*db, "e1"))["content"];
  ASSERT_EQ(content.size(), 20u) << content.dump();
  // Counts down from n20 at index 0 to n1 at index 19.
  for (std::size_t i = 0; i < content.size(); ++i) EXPECT_EQ(content[i]["content_id"], "n" + std::to_string(20 - i));
  EXPECT_EQ(content[0]["title"], "Launch plan");
  EXPECT_EQ(content[19]["title"], "Note 1");
}

TEST_F(ViewsTest, EntityDetailOfADeletedPersonKeepsTheIdButHasNoProfile) {
  test::KgFixtures people(*db);
  people.person("p1", "Ada");
  people.person("p2", "Grace");
  // The primary address is inserted second and has the later id, so picking simply the first
  // contact would give the wrong email.
  db->execute("INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
              " VALUES ('c1', 'p1', 'email', 'other@example.com', 0), ('c2', 'p1', 'email', 'ada@example.com', 1)");
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'p2'");
  for (const auto& [entity, person] : {std::pair{"ada", "p1"}, std::pair{"grace", "p2"}}) {
    graph.entity(entity, 5, "person");
    db->execute("UPDATE kg_entities SET zoral_person_id = ? WHERE id = ?", {person, entity});
  }
  graph.entity("topic", 2);
  // Here ada is the second end of the edge, and in the next one the first.
  graph.edge("topic", "ada");
  graph.edge("ada", "gone");  // the other end no longer exists

  // Looks up by the person's id, p1, not by the entity's id, ada.
  const auto ada = get_person_entity_detail(*db, "p1");
  ASSERT_TRUE(ada);
  EXPECT_EQ((*ada)["person_profile"]["email"], "ada@example.com");
  ASSERT_EQ((*ada)["cooccurring_entities"].size(), 1u);
  EXPECT_EQ((*ada)["cooccurring_entities"][0]["entity_id"], "topic");

  const auto grace = get_entity_detail(*db, "grace");
  ASSERT_TRUE(grace);
  EXPECT_EQ((*grace)["zoral_person_id"], "p2");
  EXPECT_FALSE(grace->contains("person_profile"));
  EXPECT_FALSE(get_person_entity_detail(*db, "nobody"));
}

TEST_F(ViewsTest, StatusCountsAndTheEntityListFilter) {
  graph.entity("a", 1);
  graph.entity("b", 9, "person");
  graph.thread("t1", {"a"});
  graph.thread("t2", {"a"}, "Old", "archived");
  // Two chunks of the same note, which must count as one embedded item.
  db->execute("INSERT INTO kg_embeddings (content_type, content_id, chunk_index) VALUES ('note', 'n', 0), ('note', 'n', 1)");
  const auto status = get_status(*db);
  EXPECT_EQ(status["entity_count"], 2);
  // Only t1 counts, as t2 is archived.
  EXPECT_EQ(status["thread_count"], 1);
  EXPECT_EQ(status["embedded_items"], 1);
  EXPECT_EQ(status["onboarding_dismissed"], "");
  EXPECT_EQ(status["budget_today"]["tokens_used"], 0);

  EXPECT_EQ(list_entities(*db, std::nullopt, 50)[0].row["id"].as_text(), "b");  // most mentioned first
  EXPECT_EQ(list_entities(*db, "topic", 50).size(), 1u);
  EXPECT_EQ(list_threads(*db, "archived", 50)[0].row["id"].as_text(), "t2");
}

}  // namespace
}  // namespace zoral::kg
