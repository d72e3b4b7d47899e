// Thread reconciliation on a migrated database: matching by Jaccard (update, create with parent,
// greedy order, entity-less threads), hub assignment, relevance and activity ranges, the applied
// actions (content by difference, live items only) and a pass whose thread vanished meanwhile.
#include "kg/threads.hpp"

#include <gtest/gtest.h>

#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

class ThreadsTest : public ::testing::Test {
 protected:
  ThreadsTest() {
    // The hubs used below (h, g, t, lonely-hub) are not among these; they appear through their
    // edges alone.
    for (const auto* id : {"a", "b", "c", "d", "e", "f", "x", "y"}) store.entity(id);
  }
  std::int64_t count(const std::string& sql) { return db.count(sql); }
  // Counts entity and content rows whose thread no longer exists, the two kinds of row that
  // applying an action to a vanished thread could leave behind.
  std::int64_t orphans() {
    return count("SELECT (SELECT count(*) FROM kg_thread_entities WHERE thread_id NOT IN (SELECT id FROM kg_threads))"
                 " + (SELECT count(*) FROM kg_thread_content WHERE thread_id NOT IN (SELECT id FROM kg_threads))");
  }

  test::MigratedDatabase db;
  test::KgGraphFixtures store{*db};
};

// What each community was given, as "create", "create<parent" or "update=thread".
std::vector<std::string> outcomes(const std::vector<ThreadAction>& actions) {
  // Keeps the order of the actions, so the tests also fix that archives follow the communities'
  // own results. A created thread's id is left out because it is generated and cannot be
  // predicted.
  std::vector<std::string> summary;
  for (const auto& action : actions) {
    // Updates and archives must carry a thread id, which is dereferenced unchecked here.
    if (action.action == "update") summary.push_back("update=" + *action.thread_id);
    if (action.action == "create") summary.push_back("create" + (action.parent_thread_id ? "<" + *action.parent_thread_id : ""));
    if (action.action == "archive") summary.push_back("archive=" + *action.thread_id);
  }
  return summary;
}

TEST_F(ThreadsTest, MatchesCommunitiesToThreads) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::vector<std::string>>> threads;
    // The order counts. In the greedy case {a, b, d} comes first and takes t1 at 2/4 = 0.5,
    // although {a, b, c} would match it fully. The second community then finds t2 alone, at 1/5 =
    // 0.2: too little for an update, enough for a parent.
    std::vector<Community> communities;
    std::vector<std::string> expected;
  };
  // Jaccard is shared over union. First case: a, b, c shared of six entities is 3/6 = 0.5, and the
  // threshold itself still updates. Second case: a, b shared of five is 2/5 = 0.4, so a new thread
  // is created with t1 as parent. The last case matters too: with no communities at all, the
  // existing threads are left alone and not archived.
  const std::vector<Case> cases = {
      {"0.5 updates", {{"t1", {"a", "b", "c", "e", "f"}}}, {{"a", "b", "c", "d"}}, {"update=t1"}},
      {"0.4 creates with a parent, which is archived",
       {{"t1", {"a", "b", "d", "e"}}},
       {{"a", "b", "c"}},
       {"create<t1", "archive=t1"}},
      {"greedy: the first community takes the thread",
       {{"t1", {"a", "b", "c"}}, {"t2", {"c", "x", "y"}}},
       {{"a", "b", "d"}, {"a", "b", "c"}},
       {"update=t1", "create<t2", "archive=t2"}},
      {"no overlap: no parent", {{"t1", {"x", "y"}}}, {{"a", "b", "c"}}, {"create", "archive=t1"}},
      {"an entity-less thread is never matched, and archived", {{"t1", {}}}, {{"a", "b", "c"}}, {"create", "archive=t1"}},
      {"no communities: nothing", {{"t1", {"a", "b", "c"}}}, {}, {}},
  };
  for (const auto& c : cases) {
    // The cases reuse t1 and t2, so both the threads and their entity rows must be cleared.
    db->exec_script("DELETE FROM kg_threads; DELETE FROM kg_thread_entities;");
    for (const auto& [id, entities] : c.threads) store.thread(id, entities);
    EXPECT_EQ(outcomes(reconcile_communities(*db, c.communities)), c.expected) << c.name;
  }
}

TEST_F(ThreadsTest, HubJoinsTheCommunityOfMostNeighbours) {
  std::vector<Community> communities = {{"a", "b"}, {"c", "d", "e"}, {"f"}};
  // Two neighbours lie in the first community and three in the second, so h belongs to the second.
  for (const auto* neighbour : {"a", "b", "c", "d", "e"}) store.edge("h", neighbour);
  // x is in no community, so this hub has nowhere to go and must be left out of the result.
  store.edge("x", "lonely-hub");
  store.edge("g", "f");  // a hub met from the target side counts too
  store.edge("f", "g");
  assign_hub_entities_to_threads(*db, communities, {"h", "g", "lonely-hub"});
  EXPECT_EQ(communities, (std::vector<Community>{{"a", "b"}, {"c", "d", "e", "h"}, {"f", "g"}}));

  std::vector<Community> tied = {{"a"}, {"b"}};
  // Removes the earlier edges so that the tie rests on the two below. The edge to b is stored
  // first, so b's community wins although it is second in the list.
  db->exec_script("DELETE FROM kg_entity_relationships");
  store.edge("b", "t");
  store.edge("t", "a");
  assign_hub_entities_to_threads(*db, tied, {"t"});
  EXPECT_EQ(tied, (std::vector<Community>{{"a"}, {"b", "t"}}));  // the community met first wins
}

TEST(Relevance, SharedOverTheSmallerSet) {
  // The arguments are the shared count, the item's entities and the thread's: 1 / min(2, 3) = 0.5.
  // An item with a single entity, if shared, scores the full 1.0 below, and an item with none
  // gives 0 instead of dividing by zero.
  EXPECT_DOUBLE_EQ(compute_relevance(1, 2, 3), 0.5);  // item {a, x}, thread {a, b, c}
  EXPECT_DOUBLE_EQ(compute_relevance(1, 1, 3), 1.0);
  EXPECT_DOUBLE_EQ(compute_relevance(0, 1, 1), 0.0);
  EXPECT_DOUBLE_EQ(compute_relevance(0, 0, 1), 0.0);
}

TEST(ActivityRange, ComparesInstantsNotText) {
  // Missing, empty and unreadable dates are skipped. 01:00 UTC on the 5th is the greater text but
  // lies 90 minutes before the winner. The range returns the dates as they were written, not
  // converted to UTC.
  const auto range = activity_range({"2026-01-03", std::nullopt, "2026-01-04T23:30:00-03:00", "2026-01-05T01:00:00Z",
                                     "", "not a date"});
  // 23:30 at -03:00 is 02:30 UTC on the 5th: the latest, though not by text.
  EXPECT_EQ(range.first, "2026-01-03");
  EXPECT_EQ(range.last, "2026-01-04T23:30:00-03:00");
  EXPECT_EQ(activity_range({std::nullopt, ""}).first, std::nullopt);
}

TEST_F(ThreadsTest, AppliesCreatesUpdatesAndArchives) {
  // The digit of the id becomes the day, so n1 is dated 2026-01-01 and n4 2026-01-04.
  for (const auto* id : {"n1", "n2", "n3", "n4"}) store.note(id, std::string("2026-01-0") + id[1]);
  store.note("gone", "2026-02-01");
  // Dated after all the others, so if it were not left out it would show in the last activity as
  // well as in the count.
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'gone'");
  store.link_notes("a", {"n1", "n2", "gone"});
  store.link_notes("b", {"n2", "n3"});
  store.link_notes("x", {"n1"});
  store.thread("old", {"x", "y"});

  std::vector<ThreadAction> actions = reconcile_communities(*db, {{"a", "b", "c"}});
  // Applying writes the generated id back into the create action, which is why
  // `actions[0].thread_id` can be read afterwards.
  apply_thread_actions(*db, actions);
  ASSERT_EQ(outcomes(actions), (std::vector<std::string>{"create", "archive=old"}));
  const auto id = *actions[0].thread_id;
  EXPECT_EQ(id.size(), 21u);
  const auto thread = db->query_one("SELECT * FROM kg_threads WHERE id = ?", {id});
  EXPECT_EQ(thread->text("name"), "Unnamed Thread");
  EXPECT_EQ((*thread)["content_count"].as_int(), 3);  // the deleted note is left out
  EXPECT_EQ(thread->text("first_activity_at"), "2026-01-01");
  EXPECT_EQ(thread->text("last_activity_at"), "2026-01-03");
  EXPECT_DOUBLE_EQ(db->query_one("SELECT relevance_score FROM kg_thread_content WHERE content_id = 'n1'")
                       ->operator[]("relevance_score").as_double(),
                   0.5);  // n1 has a and x; the thread a, b and c
  EXPECT_EQ(db->query_one("SELECT status, archive_reason FROM kg_threads WHERE id = 'old'")->text("archive_reason"),
            "community_dissolved");

  // Same content, other entities: no content row is touched.
  db->execute("UPDATE kg_thread_content SET relevance_score = 0.123 WHERE thread_id = ?", {id});
  std::vector<ThreadAction> same = {ThreadAction::update(id, {"a", "b", "d"}, false)};
  apply_thread_actions(*db, same);
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_content WHERE relevance_score = 0.123"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_entities WHERE entity_id = 'd'"), 1);

  // New content by difference.
  store.link_notes("e", {"n4", "undated"});
  // Dropping a removes n1, which was reached through a alone. b keeps n2 and n3, whose marked rows
  // must survive, and e brings in n4, which moves the last activity to the 4th.
  std::vector<ThreadAction> grown = {ThreadAction::update(id, {"b", "e"}, false)};
  apply_thread_actions(*db, grown);
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_content WHERE relevance_score = 0.123"), 2);  // n2, n3 stay
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_content WHERE content_id = 'n1'"), 0);
  EXPECT_EQ(db->query_one("SELECT last_activity_at FROM kg_threads WHERE id = ?", {id})->text("last_activity_at"),
            "2026-01-04");

  // An update whose items carry no date keeps the stored range.
  store.link("web", "w1", "y");
  // y leads to w1 alone, so the earlier content goes and the count falls to 1. With no date to
  // work from, the old range stays instead of being emptied.
  std::vector<ThreadAction> undated = {ThreadAction::update(id, {"y"}, false)};
  apply_thread_actions(*db, undated);
  const auto kept = db->query_one("SELECT content_count, last_activity_at FROM kg_threads WHERE id = ?", {id});
  EXPECT_EQ((*kept)["content_count"].as_int(), 1);
  EXPECT_EQ(kept->text("last_activity_at"), "2026-01-04");
}

TEST_F(ThreadsTest, AThreadDeletedBeforeTheActionsLeavesNoOrphans) {
  store.note("n1");
  store.link_notes("a", {"n1"});
  store.thread("t1", {"a", "b", "c"});
  // Three of four entities are shared, 0.75, so the action is an update that names t1.
  auto actions = reconcile_communities(*db, {{"a", "b", "c", "d"}});
  ASSERT_EQ(outcomes(actions), (std::vector<std::string>{"update=t1"}));
  // A rebuild on another connection wipes every thread between matching and applying.
  db.connect()->exec_script("DELETE FROM kg_thread_content; DELETE FROM kg_thread_entities; DELETE FROM kg_threads;");
  // The action still names t1 and a still leads to n1, so there are entity and content rows to
  // write. None may be written, and the thread must not be created again.
  apply_thread_actions(*db, actions);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads"), 0);
  EXPECT_EQ(orphans(), 0);
}

}  // namespace
}  // namespace zoral::kg
