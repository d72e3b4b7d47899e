// Feedback, rebuild and reset on a migrated database: one global row halved per dismissal, no
// adjustment without a source or a shared entity, a rebuild that replaces threads or keeps them
// when it fails, and a reset that keeps what it must, empties the rest, wins over a runner cycle
// in flight and has the next community pass re-derive person-note links.
#include "kg/maintenance.hpp"

#include <gtest/gtest.h>

#include "kg/community_pass.hpp"
#include "kg/runner.hpp"
#include "kg/state.hpp"
#include "services/people/people.hpp"
#include "support/cloud_client.hpp"
#include "support/kg_fixtures.hpp"
#include "support/kg_graph_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using test::numbered;
using FeedbackRequest = models::kg::FeedbackRequest;

class MaintenanceTest : public ::testing::Test {
 protected:
  // Each filler note links to an entity named after itself, so no two of them share one and they
  // form no community: the rebuild on an otherwise empty graph counts zero. The links add no
  // kg_entities rows either, which is why a later test can count exactly the entities of its own
  // cliques.
  MaintenanceTest() {
    test::KgFixtures(*db).activate();
    for (const auto& id : numbered("spread", 0, 60)) graph.link("note", id, "filler-" + id);
  }
  std::int64_t count(const std::string& sql) { return db.count(sql); }

  // Declared before graph, which is built on the open database; members are initialised in
  // declaration order.
  test::MigratedDatabase db;
  test::KgGraphFixtures graph{*db};
};

TEST_F(MaintenanceTest, FeedbackHalvesOneRowPerScopeAndNeedsASourceAndAnEntity) {
  graph.entity("e1");
  graph.entity("e2");
  graph.link("note", "n1", "e1");
  graph.link("note", "n1", "e2");
  graph.thread("t-e2", {"e2"});
  graph.thread("t-other", {"x"});
  // The fields are positional: action, source type and id, target type and id, thread id, entity
  // id. Here the thread is left out and the entity given, which makes the adjustment global for
  // e1.
  const FeedbackRequest global{"dismiss", "note", "n1", "note", "n2", std::nullopt, "e1"};
  // Each call reports one adjustment although just the first can add a row: the number counts
  // adjustments applied, not rows inserted.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(record_feedback(*db, global).adjustments_created, 1u);
  EXPECT_EQ(count("SELECT count(*) FROM kg_feedback_adjustments WHERE entity_id = 'e1'"), 1);
  // Three halvings from a weight of 1: 0.5, 0.25, 0.125.
  EXPECT_DOUBLE_EQ(db->query_one("SELECT weight_multiplier FROM kg_feedback_adjustments")->operator[]("weight_multiplier").as_double(),
                   0.125);

  // The note n1 is linked to e1 and e2. Thread t-e2 holds only e2, so one entity is shared;
  // t-other holds only x, so none is. With neither thread nor entity named, both e1 and e2 are
  // adjusted. A source type without an id counts as no source.
  const struct {
    const char* what;
    FeedbackRequest feedback;
    std::size_t adjustments;
  } cases[] = {
      {"the item's entities in the thread", {"dismiss", "note", "n1", {}, {}, "t-e2", {}}, 1},
      {"a thread sharing no entity", {"dismiss", "note", "n1", {}, {}, "t-other", {}}, 0},
      {"a thread that does not exist", {"dismiss", "note", "n1", {}, {}, "gone", {}}, 0},
      {"an entity that does not exist", {"dismiss", "note", "n1", {}, {}, {}, "gone"}, 0},
      {"no source item", {"dismiss", {}, {}, "note", "n2", {}, "e1"}, 0},
      {"half a source item", {"dismiss", "note", {}, {}, {}, {}, "e1"}, 0},
      {"every entity of the item", {"dismiss", "note", "n1", {}, {}, {}, {}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Feedback rows pile up over the cases, so each case checks growth by one, including those
    // that adjust nothing.
    const auto before = count("SELECT count(*) FROM kg_user_feedback");
    EXPECT_EQ(record_feedback(*db, c.feedback).adjustments_created, c.adjustments);
    EXPECT_EQ(count("SELECT count(*) FROM kg_user_feedback"), before + 1);  // always stored
  }
  // The last case also adjusted e2, but without a thread, so it went to a different scope and this
  // one still has a single row.
  EXPECT_EQ(count("SELECT count(*) FROM kg_feedback_adjustments WHERE thread_id = 't-e2' AND entity_id = 'e2'"), 1);
}

TEST_F(MaintenanceTest, RebuildOnAnEmptyGraphCountsNothing) {
  graph.thread("old", {"x"});
  const auto result = rebuild_threads(*db);
  EXPECT_EQ(result.communities, 0u);
  EXPECT_EQ(result.threads_created, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads"), 0);
  // A rebuild that finds no community records no run, yet the old thread is gone all the same.
  EXPECT_EQ(state_value(*db, "leiden_last_run"), "");
}

TEST_F(MaintenanceTest, RebuildReplacesEveryThreadAndKeepsTheEntities) {
  graph.clique("alpha", 3);
  graph.clique("beta", 4);
  // The old thread has exactly the members of the alpha community and a name of its own, the
  // closest match a rebuild could meet.
  graph.thread("old", {"alpha0", "alpha1", "alpha2"}, "Named before");
  db->execute("INSERT INTO kg_snapshots (id, payload) VALUES ('s1', '{}')");
  const auto result = rebuild_threads(*db);
  EXPECT_EQ(result.communities, 2u);
  EXPECT_EQ(result.threads_created, 2u);
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads WHERE id = 'old'"), 0);
  // Both threads carry the default name, so the earlier name is not carried over even to a
  // community with the same members.
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads WHERE name = 'Unnamed Thread'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM kg_snapshots"), 0);
  // Three alpha and four beta entities: the rebuild replaces threads and leaves what they are made
  // of.
  EXPECT_EQ(count("SELECT count(*) FROM kg_entities"), 7);
  EXPECT_NE(state_value(*db, "leiden_last_run"), "");
  EXPECT_NE(state_value(*db, "leiden_previous_partition"), "");
}

TEST_F(MaintenanceTest, AFailedRebuildKeepsTheOldThreads) {
  graph.clique("alpha", 3);
  graph.thread("old", {"alpha0"}, "Kept");
  // Writing the new threads fails half-way: the deletions go back with them.
  db->exec_script("CREATE TRIGGER refuse BEFORE INSERT ON kg_thread_content BEGIN SELECT RAISE(ABORT, 'full'); END;");
  // The trigger refuses the first content row of a new thread, by which time the old threads have
  // already been deleted inside the transaction.
  EXPECT_ANY_THROW(rebuild_threads(*db));
  EXPECT_EQ(count("SELECT count(*) FROM kg_threads WHERE id = 'old' AND name = 'Kept'"), 1);
  // The thread's membership row must come back along with the thread itself.
  EXPECT_EQ(count("SELECT count(*) FROM kg_thread_entities WHERE thread_id = 'old'"), 1);
  // The exception has to end the transaction as well; left open, it would take in later writes on
  // this connection.
  EXPECT_FALSE(db->in_transaction());
}

TEST_F(MaintenanceTest, ResetEmptiesWhatContentMadeAndKeepsTheRest) {
  graph.clique("alpha", 3);
  // The pass creates threads and fills the run and partition state, so the reset has something to
  // clear in each of them.
  run_community_pass(*db, [this] { return db.connect(); });
  // With no thread or entity named, this stores the feedback and adjusts the note's entities,
  // which fills two more tables.
  record_feedback(*db, {"dismiss", "note", "alpha-n0", {}, {}, {}, {}});
  // Puts rows in the remaining tables, one in each that the reset must keep. The marks get a value
  // and an item id, since both parts have to be cleared.
  db->exec_script(
      "INSERT INTO kg_entity_context_cache (entity_id, leiden_run_id) VALUES ('alpha0', 'run');"
      "INSERT INTO kg_item_pair_weights (content_type, content_id, source_entity_id, target_entity_id, weight)"
      " VALUES ('note', 'alpha-n0', 'alpha0', 'alpha1', 1);"
      "INSERT INTO kg_entity_aliases (entity_id, alias, alias_type) VALUES ('alpha0', 'a', 'name');"
      "INSERT INTO kg_embeddings (content_type, content_id, chunk_index) VALUES ('note', 'alpha-n0', 0);"
      "INSERT INTO kg_content_similarities VALUES ('note', 'a', 'note', 'b', 0.5);"
      "INSERT INTO kg_api_budget (date, tokens_used) VALUES ('2026-01-01', 10);"
      "UPDATE kg_processing_state SET value = 'x', mark_content_type = 'note', mark_content_id = 'n'"
      " WHERE key IN ('content_hwm', 'enrichment_hwm');");
  dismiss_onboarding(*db);

  reset_graph(*db);
  for (const auto* table : {"kg_entities", "kg_entity_aliases", "kg_content_entities", "kg_entity_relationships",
                            "kg_item_pair_weights", "kg_threads", "kg_thread_entities", "kg_thread_content",
                            "kg_user_feedback", "kg_feedback_adjustments", "kg_entity_context_cache"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 0) << table;
  // The count is exactly the one row inserted above, so a table that was emptied would fail.
  for (const auto* table : {"kg_embeddings", "kg_content_similarities", "kg_api_budget"})
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table), 1) << table;
  EXPECT_EQ(state_value(*db, "kg_activated"), "true");
  EXPECT_NE(state_value(*db, "onboarding_dismissed"), "");
  // Empty marks make the polls start from the beginning, and an empty last run makes a community
  // pass due again.
  for (const auto key : {CONTENT_HWM_KEY, ENRICHMENT_HWM_KEY, LEIDEN_LAST_RUN_KEY, LEIDEN_PARTITION_KEY})
    EXPECT_EQ(state_value(*db, key), "") << key;
  // A mark is a time plus the item that breaks a tie at that time; clearing the time alone would
  // leave half of it behind.
  EXPECT_EQ(get_mark(*db, CONTENT_HWM_KEY).content_id, "");
}

TEST_F(MaintenanceTest, AResetDuringARunnerCycleLeavesTheMarksEmpty) {
  test::KgFixtures store(*db);
  store.note("n1", "2026-01-01T10:00:00+00:00");
  RunnerOptions options;
  options.power_probe = [] { return false; };
  // Captured by reference, so setting it later still changes the callback after the options have
  // been moved into the runner.
  bool reset_now = false;
  options.embed = [&](database::Connection&, const ContentItem&) {
    // The reset goes through a connection of its own, separate from the one the cycle is working
    // on.
    if (reset_now) reset_graph(*db.connect());  // the user resets while the cycle is in flight
    return EmbeddingResult{};
  };
  auto runner = std::make_shared<KGTaskRunner>([this] { return db.connect(); }, std::move(options));
  runner->run_item_cycle(*db, 20, false);
  // Control: an undisturbed cycle does move the mark, so an empty mark at the end can be put down
  // to the reset.
  ASSERT_NE(get_content_hwm(*db), "");
  store.note("n2", "2026-01-02T10:00:00+00:00");
  reset_now = true;
  EXPECT_EQ(runner->run_item_cycle(*db, 20, false).items_done, 1);
  // The item still counts as done, but the cycle must not write its mark over the reset. A mark at
  // n2 would make the next poll skip n1 and n2, whose extracted data the reset had removed.
  EXPECT_EQ(get_content_hwm(*db), "");
}

TEST_F(MaintenanceTest, TheFirstPassAfterAResetRederivesPersonNoteLinks) {
  test::InstalledCloudClient cloud;
  test::KgFixtures(*db).person("p1", "Ada");
  db->execute("UPDATE people SET notes = 'Works on the alpha0 launch' WHERE id = 'p1'");
  // Besides emptying the graph, the reset leaves a request to relink person notes, which the
  // community cycle picks up.
  reset_graph(*db);
  graph.clique("alpha", 3);  // the runner extracts again
  RunnerOptions options;
  options.power_probe = [] { return false; };
  options.relink_person_notes = services::people::relink_all_person_notes;
  auto runner = std::make_shared<KGTaskRunner>([this] { return db.connect(); }, std::move(options));

  runner->run_community_cycle(*db);  // no person entity yet: the request waits
  // The alpha0 entity named in the note already exists, but no entity stands for p1, so the
  // request has to survive this pass.
  EXPECT_EQ(state_value(*db, PERSON_NOTES_RELINK_KEY), "true");
  graph.entity("ada", 1, "person");
  // Ties the entity to the person record, which is what the relinking was waiting for.
  db->execute("UPDATE kg_entities SET zoral_person_id = 'p1' WHERE id = 'ada'");
  db->execute("UPDATE kg_processing_state SET value = '' WHERE key = 'leiden_last_run'");  // a pass is due again
  runner->run_community_cycle(*db);
  EXPECT_EQ(count("SELECT count(*) FROM kg_content_entities WHERE content_type = 'person_note' AND content_id = 'p1'"
                  " AND entity_id = 'alpha0'"),
            1);
  // Cleared once the links exist, so the request is served and not left standing for later passes.
  EXPECT_EQ(state_value(*db, PERSON_NOTES_RELINK_KEY), "");
}

}  // namespace
}  // namespace zoral::kg
