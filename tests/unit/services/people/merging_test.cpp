// Merging people against a real database: what moves, what is deleted, the graph's fold (edges
// between three entities S < X < T included), refusals, rollback, crossing merges, mentions
// that still carry a merged person's id, the order of the pushes, and a merge made on another
// device taken in here.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "kg/associations.hpp"
#include "services/content/notes.hpp"
#include "services/people/directory.hpp"
#include "services/people/merging.hpp"
#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

namespace people = services::people;

// GoogleTest builds a new fixture object for each test, so a test starts with its own migrated
// database and may drop tables or add triggers freely. The two helpers lay the person rows and the
// graph rows separately, because some tests need the first without the second.
class MergePeople : public ::testing::Test {
 protected:
  MigratedDatabase db;
  // Declared after db because members are initialised in that order and this one is built from the
  // open connection.
  PeopleFixtures rows{*db};

  // Target "t" and source "s" with everything that a merge moves, overlapping where it can.
  void two_ada_people() {
    // The values are picked so that each merge rule leaves its own trace. The target's empty
    // company can be filled from "Engines", its "Boss" must survive "Intern", and its stamp of
    // five days ago must give way to the source's of yesterday.
    rows.person({.id = "t", .name = "Ada Target", .company = "", .role = "Boss", .emails = {"ada@x.org"},
                 .stamp = "datetime('now', '-5 days')", .stamp_type = "mention"});
    rows.person({.id = "s", .name = "Ada Source", .company = "Engines", .role = "Intern", .nickname = "Countess",
                 .emails = {"ADA@X.ORG"}, .stamp = "datetime('now', '-1 day')", .stamp_type = "event"});
    // Set on the source alone, so a 'gc-1' found on the target after a merge can only have been
    // carried over.
    db->execute("UPDATE people SET linked_google_contact_id = 'gc-1' WHERE id = 's'");
    // The same address under another contact type is no duplicate. The source's e-mail equals the
    // target's but for case and is dropped, while this row moves, which leaves the target with two
    // contacts.
    db->execute("INSERT INTO people_contacts (id, person_id, contact_type, contact_value) VALUES"
                " ('s-other', 's', 'other', 'ada@x.org')");
    // Both people are linked to this note, so moving the source's link would give the target a
    // second one. The next note has the source alone and its link simply moves: two links in the
    // end, not three.
    rows.note("n-shared", "Shared", "2026-01-02T10:00:00+01:00", {"t", "s"});
    rows.note("n-source", "Source only", "2026-01-03T10:00:00+01:00", {"s"});
    // i1 and i2 agree in content and interaction type and differ only in the person, so they
    // become one after the merge. i3 has no counterpart and moves, leaving two rows on the target.
    db->exec_script(
        "INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id, interaction_type) VALUES"
        " ('i1', 't', 'Ada Target', 'note', 'n-shared', 'mention'),"
        " ('i2', 's', 'Ada Source', 'note', 'n-shared', 'mention'),"
        " ('i3', 's', 'Ada Source', 'event', 'ev-1', 'participant')");
    rows.google_contact({.id = "gc-1", .display_name = "Ada"});
    db->execute("UPDATE google_contacts SET linked_person_id = 's'");
    // Both people have a finished summary, which makes visible that the source's is deleted rather
    // than moved over or swapped with the target's.
    db->exec_script(
        "INSERT INTO person_summaries (id, person_id, status, summary_long) VALUES"
        " ('sum-t', 't', 'completed', 'Target summary'), ('sum-s', 's', 'completed', 'Source summary')");
  }

  // Entities e1 (of s) < e2 < e3 (of t) < e4, with an edge left twice by an older merge.
  void graph_of_both() {
    // Call it after two_ada_people(), since e1 and e3 carry the person ids "s" and "t" and the
    // content links name its notes. The id order matters: an edge keeps its smaller id as source,
    // so replacing e1 by e3 turns some edges round and leaves others as they are.
    rows.entity("e1", "Ada Source", "person", "s", 2);
    rows.entity("e2", "Babbage", "person");
    rows.entity("e3", "Ada Target", "person", "t", 3);
    rows.entity("e4", "Engines", "company");
    // Renaming e1 gives e3-e2, which has to be turned to e2-e3 and then meets the two rows below.
    // Together they make evidence 2 + 3 + 1 = 6, strength 1.0 + 0.5 + 1.0 = 2.5 and the latest of
    // the three sightings, 2026-02-01.
    rows.edge("e1", "e2", 2, 1.0, "2026-02-01 00:00:00");
    rows.edge("e2", "e3", 3, 0.5, "2026-01-01 00:00:00");
    rows.edge("e3", "e2", 1, 1.0, "2025-12-01 00:00:00");  // the older merge's second row
    // An edge between the two merged entities would join e3 to itself, so it has to vanish and its
    // evidence is added nowhere.
    rows.edge("e1", "e3", 1);
    // This one becomes e3-e4, still smaller id first, with no row to fold into, so its evidence of
    // 4 stays unchanged.
    rows.edge("e1", "e4", 4);
    // Aliases, threads and content links follow one pattern: one entry that both entities share
    // and one of e1 alone, so e3 must end with two of each.
    rows.alias("e1", "Ada");
    rows.alias("e1", "Countess", "nickname");
    rows.alias("e3", "Ada");
    rows.thread("th1", "Engines");
    rows.thread("th2", "Poetry");
    rows.thread_member("th1", "e1");
    rows.thread_member("th1", "e3");
    rows.thread_member("th2", "e1");
    rows.content_link("e1", "note", "n-shared");
    rows.content_link("e1", "note", "n-source");
    rows.content_link("e3", "note", "n-shared");
  }
};

// Runs one full merge and then reads the result table by table, so a failure names the rule that
// broke. The other merge tests cover single branches and lean on this one for the whole picture.
TEST_F(MergePeople, EverythingOfTheSourceMovesOnceAndTheSourceIsGone) {
  two_ada_people();
  graph_of_both();
  // Created after the rows are laid, so that what it records comes from the merge alone.
  ScopedPushRecorder pushes;
  const auto merged = people::merge_people(*db, "t", "s");
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->person.name, "Ada Target");

  // Each entry is a query that yields one number. Several conditions on one row are packed into a
  // single WHERE, where a count of 1 means that all of them hold at once.
  const struct {
    const char* what;
    const char* sql;
    std::int64_t expected;
  } checks[] = {
      {"one link per note, the target's", "SELECT COUNT(*) FROM note_people WHERE person_id = 't'", 2},
      {"no link left on the source", "SELECT COUNT(*) FROM note_people WHERE person_id = 's'", 0},
      {"the shared interaction once, the other moved", "SELECT COUNT(*) FROM person_interactions WHERE person_id = 't'", 2},
      {"the e-mail differing in case deleted, the other type moved",
       "SELECT COUNT(*) FROM people_contacts WHERE person_id = 't'", 2},
      {"no contact left on the source", "SELECT COUNT(*) FROM people_contacts WHERE person_id = 's'", 0},
      {"empty company filled, role and name kept, link and newer stamp taken",
       "SELECT COUNT(*) FROM people WHERE id = 't' AND company = 'Engines' AND role = 'Boss' AND nickname = 'Countess'"
       " AND name = 'Ada Target' AND linked_google_contact_id = 'gc-1' AND last_interaction_type = 'event'",
       1},
      {"the source keeps its own link and is soft-deleted",
       "SELECT COUNT(*) FROM people WHERE id = 's' AND is_deleted = 1 AND deleted_at IS NOT NULL"
       " AND linked_google_contact_id = 'gc-1'",
       1},
      {"the Google contact points at the target", "SELECT COUNT(*) FROM google_contacts WHERE linked_person_id = 't'", 1},
      {"the source's AI summary deleted", "SELECT COUNT(*) FROM person_summaries WHERE person_id = 's'", 0},
      {"the target's AI summary kept", "SELECT COUNT(*) FROM person_summaries WHERE id = 'sum-t'", 1},
      {"the merge is recorded", "SELECT COUNT(*) FROM person_merges WHERE source_id = 's' AND target_id = 't'", 1},
      {"the target is indexed with its new company", "SELECT COUNT(*) FROM people_fts WHERE people_fts MATCH 'Engines'", 1},
      {"the source entity is gone", "SELECT COUNT(*) FROM kg_entities WHERE id = 'e1'", 0},
      {"mention counts added", "SELECT mention_count FROM kg_entities WHERE id = 'e3'", 5},
      {"content links: the shared one once", "SELECT COUNT(*) FROM kg_content_entities WHERE entity_id = 'e3'", 2},
      {"threads: the shared one once", "SELECT COUNT(*) FROM kg_thread_entities WHERE entity_id = 'e3'", 2},
      {"aliases: the shared one once", "SELECT COUNT(*) FROM kg_entity_aliases WHERE entity_id = 'e3'", 2},
      {"nothing of the graph names the source entity",
       "SELECT (SELECT COUNT(*) FROM kg_content_entities WHERE entity_id = 'e1')"
       " + (SELECT COUNT(*) FROM kg_thread_entities WHERE entity_id = 'e1')"
       " + (SELECT COUNT(*) FROM kg_entity_aliases WHERE entity_id = 'e1')"
       " + (SELECT COUNT(*) FROM kg_entity_relationships WHERE 'e1' IN (source_entity_id, target_entity_id))",
       0},
      {"one edge per pair, smaller id as source, no self-edge", "SELECT COUNT(*) FROM kg_entity_relationships", 2},
      {"S-X, X-T and the older X-T row folded: evidence added, later sighting",
       "SELECT COUNT(*) FROM kg_entity_relationships WHERE source_entity_id = 'e2' AND target_entity_id = 'e3'"
       " AND evidence_count = 6 AND strength = 2.5 AND last_seen_at = '2026-02-01 00:00:00'",
       1},
      {"S-Y became T-Y", "SELECT COUNT(*) FROM kg_entity_relationships WHERE source_entity_id = 'e3'"
                         " AND target_entity_id = 'e4' AND evidence_count = 4", 1},
  };
  // EXPECT instead of ASSERT lets the remaining checks run after a failure, and the label tells
  // which one it was.
  for (const auto& check : checks) EXPECT_EQ(db.count(check.sql), check.expected) << check.what;

  // Comparing vectors checks the order too: the surviving person first, then the deletion of the
  // source, then the notes whose people changed. The shared note is listed as well, since it lost
  // its link to the source.
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{"t", "person", "upsert"},
                                                          {"s", "person", "delete"},
                                                          {"n-shared", "note", "upsert"},
                                                          {"n-source", "note", "upsert"}}));
  // Reads the folded edge back through the service. Babbage is the one related person, with the
  // summed evidence, and the company entity e4 does not count among the people.
  const auto context = people::get_person_kg_context(*db, "t");
  ASSERT_EQ(context.related_people.size(), 1u);
  EXPECT_EQ(context.related_people[0].evidence_count, 6);
}

// An item's own share of an edge is stored apart from the edge. It has to follow the same
// renaming, turning and folding, or a later retraction would look for pairs that no longer exist.
TEST_F(MergePeople, AnItemsShareOfTheEdgesFoldsWithThem) {
  two_ada_people();
  graph_of_both();
  // The evidence count is left to the column's default, and the expected sum of 2 from two folded
  // rows shows that it is 1 for each.
  db->exec_script(
      "INSERT INTO kg_item_pair_weights (content_type, content_id, source_entity_id, target_entity_id, weight) VALUES"
      " ('note', 'n-shared', 'e1', 'e2', 1.0), ('note', 'n-shared', 'e2', 'e3', 0.5),"
      " ('note', 'n-shared', 'e1', 'e3', 1.0)");
  ASSERT_TRUE(people::merge_people(*db, "t", "s"));
  // Three rows become one: e1-e2 and e2-e3 fold into weight 1.0 + 0.5 = 1.5, and e1-e3 disappears
  // as a self-edge.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_item_pair_weights"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_item_pair_weights WHERE source_entity_id = 'e2'"
                     " AND target_entity_id = 'e3' AND weight = 1.5 AND evidence_count = 2"),
            1);
  // Processing the note again takes back exactly what it had added, under the merged ids.
  kg::retract_item_contribution(*db, "note", "n-shared");
  // The edge stood at evidence 6 and strength 2.5 after the merge. Taking back the note's 2 and
  // 1.5 leaves 4 and 1.0, the part that did not come from this note.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_entity_relationships WHERE source_entity_id = 'e2'"
                     " AND target_entity_id = 'e3' AND evidence_count = 4 AND strength = 1.0"),
            1);
}

// With no entity on the target there is nothing to fold into, so the source's entity keeps its id
// and mention count and only changes its person.
TEST_F(MergePeople, AnEntityOfTheSourceAloneBecomesTheTargetsAndNoEntityIsFine) {
  two_ada_people();
  rows.entity("e1", "Ada Source", "person", "s", 2);
  ASSERT_TRUE(people::merge_people(*db, "t", "s"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_entities WHERE id = 'e1' AND zoral_person_id = 't' AND mention_count = 2"), 1);

  // The third person has no entity at all. The merge must still succeed and must neither create
  // nor remove one.
  rows.person({.id = "u", .name = "Nobody in the graph"});
  ASSERT_TRUE(people::merge_people(*db, "t", "u"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_entities"), 1);
}

// A refusal is an empty result, not an exception. The pairs cover a person with itself, an unknown
// id and a deleted person on either side, and the own card as source.
TEST_F(MergePeople, RefusedMergesWriteNothing) {
  rows.person({.id = "t", .name = "Target"});
  rows.person({.id = "s", .name = "Source"});
  rows.person({.id = "gone", .name = "Gone"});
  rows.person({.id = "me", .name = "Me", .is_self = true});
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'gone'");
  const struct {
    const char *target, *source;
  } refused[] = {{"t", "t"}, {"t", "nobody"}, {"nobody", "s"}, {"t", "gone"}, {"gone", "s"}, {"t", "me"}};
  // Counting after each pair pins a stray write to the pair that caused it. The one deleted person
  // expected throughout is "gone", deleted above.
  for (const auto& c : refused) {
    EXPECT_FALSE(people::merge_people(*db, c.target, c.source)) << c.target << " <- " << c.source;
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_merges"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE is_deleted = 1"), 1);
  }
  // The own card is refused only as the source, because there it would be deleted. As the target
  // it survives, so the same person may take someone in.
  EXPECT_TRUE(people::merge_people(*db, "me", "s"));  // someone into the own card
}

// An error inside the graph step must undo the people, notes and contacts too, or a person would
// be gone while the graph still held the entity.
TEST_F(MergePeople, AFailingGraphStepRollsTheWholeMergeBack) {
  two_ada_people();
  graph_of_both();
  // RAISE(ABORT) undoes only the failing statement and leaves SQLite's transaction open. The
  // earlier writes therefore disappear only if the merge itself rolls back.
  db->exec_script("CREATE TRIGGER refuse_entity_delete BEFORE DELETE ON kg_entities BEGIN SELECT RAISE(ABORT, 'kept'); END");
  ScopedPushRecorder pushes;
  EXPECT_ANY_THROW(people::merge_people(*db, "t", "s"));
  // A transaction left open would hold its lock and make the connection's next user write into it.
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE is_deleted = 1"), 0);
  // The counts are those of the set-up: two notes, two contacts and five edges, the doubled one
  // and the later self-edge included.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM note_people WHERE person_id = 's'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people_contacts WHERE person_id = 's'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_entity_relationships"), 5);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_merges"), 0);
  // A push for a merge that was rolled back would announce a deletion that never happened here.
  EXPECT_TRUE(pushes->changes().empty());
}

// Unlike an error in the middle of the step, an absent table is tolerated: the graph is left out
// as a whole and the people are merged regardless.
TEST_F(MergePeople, AMissingGraphTableLeavesTheGraphWholeAndTheMergeGoesOn) {
  two_ada_people();
  graph_of_both();
  db->exec_script("DROP TABLE kg_entity_aliases");
  ASSERT_TRUE(people::merge_people(*db, "t", "s"));
  // Entity, content links and all five edges stay as they were. A graph folded up to the missing
  // table would leave rows split between e1 and e3.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_entities WHERE id = 'e1'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_content_entities WHERE entity_id = 'e1'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM kg_entity_relationships"), 5);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM note_people WHERE person_id = 't'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE id = 's' AND is_deleted = 1"), 1);
}

// If both merges went through, each person would be deleted in favour of the other and nobody
// would be left.
TEST_F(MergePeople, OfTwoCrossingMergesOnlyOneSucceeds) {
  rows.person({.id = "a", .name = "A"});
  rows.person({.id = "b", .name = "B"});
  // A transaction belongs to its connection, so each thread needs its own for the two merges to
  // compete as separate writers.
  auto first = db.connect();
  auto second = db.connect();
  // std::launch::async forces a thread of its own. The default policy may defer the call until
  // get(), and the merges would then run one after the other.
  auto a_into_b = std::async(std::launch::async, [&] { return people::merge_people(*first, "b", "a").has_value(); });
  auto b_into_a = std::async(std::launch::async, [&] { return people::merge_people(*second, "a", "b").has_value(); });
  // Exactly one result may hold a value. get() rethrows what its thread threw, so a loser that
  // throws instead of returning empty fails the test as well.
  EXPECT_NE(a_into_b.get(), b_into_a.get());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE is_deleted = 0"), 1);
}

// The text of a note keeps the id it was written with, so saving must follow the recorded merges
// from s over t to r instead of linking the id as it stands.
TEST_F(MergePeople, AMentionThatStillCarriesTheMergedIdLinksTheTarget) {
  rows.person({.id = "t", .name = "Ada"});
  rows.person({.id = "s", .name = "Ada L."});
  rows.person({.id = "r", .name = "Ada Lovelace"});
  const std::string text = R"(<p>Met <span class="mention" data-id="s" data-label="Ada L.">@Ada L.</span></p>)";
  const auto note = services::content::create_note(*db, {.text = text});
  ASSERT_TRUE(people::merge_people(*db, "t", "s"));
  ASSERT_TRUE(people::merge_people(*db, "r", "t"));  // merged on: the mention goes to the final person

  models::content::NoteUpdate edit;
  // The old text is sent again with its data-id="s" and a new paragraph, so the edit is a real
  // change that carries the outdated id.
  edit.text = utils::Field<std::string>::of(text + "<p>again</p>");
  services::content::update_note(*db, note.note.id, edit);
  // Two counts are needed: the link has to reach the end of the chain, and neither earlier person
  // may get one back.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM note_people WHERE person_id = 'r'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM note_people WHERE person_id IN ('s', 't')"), 0);
}

// Taking in a foreign merge moves what hangs on the source but leaves the people rows alone and
// pushes nothing. Each case gives this device a different history before the same merge, s into t,
// arrives.
TEST_F(MergePeople, AMergeMadeOnAnotherDeviceIsTakenInOnceIntoThePersonTheTargetStandsForHere) {
  struct Case {
    const char* what;
    std::function<void(database::Connection&)> before;  // what this device did first
    bool taken_in;
    std::string holder;  // the person the source's mention and interaction end with
  };
  // In the third case t already stands for r, so the rows of s go on to r. In the fourth t was
  // merged into s here, and accepting s into t would close a circle, so s stays the holder.
  const std::vector<Case> cases = {
      {"nothing recorded here", [](database::Connection&) {}, true, "t"},
      {"the source merged here already", [](database::Connection& c) { people::merge_people(c, "r", "s"); }, false, "r"},
      {"the target merged on here", [](database::Connection& c) { people::merge_people(c, "r", "t"); }, true, "r"},
      {"the pair merged the other way here", [](database::Connection& c) { people::merge_people(c, "s", "t"); }, false, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case gets its own database, because the merges recorded by one would change the answer
    // of the next.
    MigratedDatabase store;
    PeopleFixtures fixtures{*store};
    fixtures.person({.id = "t", .name = "Ada", .company = ""});
    fixtures.person({.id = "s", .name = "Ada L.", .company = "Engines"});
    fixtures.person({.id = "r", .name = "Ada Lovelace"});
    fixtures.note("n-1", "Tea", "2026-01-02T10:00:00+01:00", {"s"});
    store->execute("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id, interaction_type)"
                   " VALUES ('i-1', 's', 'Ada L.', 'note', 'n-1', 'mention')");
    // Runs before the snapshot and before the recorder exists, so the local merge's own changes
    // and pushes are not blamed on the one taken in.
    c.before(*store);
    const auto people_rows = [&] {
      // One line for the whole table, such as "s:Engines:0" for a live person. The coalesce is
      // needed because a NULL company would make its whole entry NULL, and group_concat would
      // leave that person out.
      return store->query_one("SELECT group_concat(id || ':' || coalesce(company, '-') || ':' || is_deleted, ' ') AS rows"
                              " FROM (SELECT * FROM people ORDER BY id)")->text("rows");
    };
    const auto people_before = people_rows();
    ScopedPushRecorder pushes;
    {
      // The caller owns the transaction here: take_in_merge works inside it, and the commit
      // follows even when the merge is not taken in.
      database::Transaction transaction(*store);
      EXPECT_EQ(people::take_in_merge(*store, "t", "s"), c.taken_in);
      transaction.commit();
    }
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM note_people WHERE note_id = 'n-1' AND person_id = ?", {c.holder}), 1);
    // Together with the count before it, this shows that the link was moved, not copied: the
    // holder has it and no one else does.
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM note_people"), 1);
    EXPECT_EQ(store.count("SELECT COUNT(*) FROM person_interactions WHERE id = 'i-1' AND person_id = ?", {c.holder}), 1);
    EXPECT_EQ(people::merged_person_id(*store, "s"), c.holder);
    EXPECT_EQ(people_rows(), people_before) << "the people's own versions carry their rows";
    // Sending the merge out again would return it to where it came from.
    EXPECT_TRUE(pushes->changes().empty());
  }
}

}  // namespace
}  // namespace zoral::test
