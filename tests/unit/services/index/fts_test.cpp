// Full-text upkeep against the shipped schema: per-type round trips, derived attendee and
// key-topic text, the events triggers, the count check and the rebuild with its rollback.
// Writes migrated databases in temporary folders and the test program's own data folder.
#include "services/index/fts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/app.hpp"
#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using database::Connection;
using services::index::FtsCounts;
using services::index::FtsPair;

// Drives the sync, delete, check and rebuild functions of the index service on real databases and
// reads the index tables back with plain SQL. The reading goes through this helper, which returns
// the first column of the first row and so serves rowids as well as counts; the query must yield a
// row. A table of indexed types sends all six through the same parameterized steps. Later tests
// cover what differs between types, such as text derived from JSON and the event triggers, then
// the count check, the rebuild it leads to, and the check at start-up.
std::int64_t count(Connection& c, const std::string& sql, const database::Params& params = {}) {
  return c.query_one(sql, params)->begin()->second.as_int();
}

std::int64_t index_rows(Connection& c, const std::string& index) { return count(c, "SELECT count(*) FROM " + index); }

// Naming the table itself on the left of MATCH searches all its columns. Table names cannot be
// bound as parameters, so they are joined into the text, while the search words are bound.
std::int64_t matches(Connection& c, const std::string& index, const std::string& words) {
  return count(c, "SELECT count(*) FROM " + index + " WHERE " + index + " MATCH ?", {words});
}

// An index row carries the rowid of its content row, so this number is also the key for removing
// it from the index. The id must exist.
std::int64_t rowid_of(Connection& c, const std::string& table, const std::string& id) {
  return count(c, "SELECT rowid FROM " + table + " WHERE id = ?", {id});
}

// One indexed type: how to create a row holding the word "alpha", change it to "bravo",
// resync it, and take it out of the index the way its writers do.
struct IndexedType {
  // Ends up in the test name, so it must be unique and hold only letters, digits and underscores.
  std::string name;
  std::string table;
  std::string index;
  std::string insert_sql;  // id 'x1', containing "alpha"
  std::string change_sql;  // "alpha" becomes "bravo"
  std::function<void(Connection&, const std::string&)> sync;
  // Receives both keys because digests are removed by id and the other types by rowid; each entry
  // uses the one it needs.
  std::function<void(Connection&, const std::string& id, std::int64_t rowid)> remove;
};

// How notes, reads, finds and people leave their index: marked deleted, then the index row goes.
auto soft_delete_with(void (*delete_fts)(Connection&, std::int64_t), std::string table) {
  // The captures are copies, because the returned function is stored in kTypes and outlives this
  // call.
  return [delete_fts, table](Connection& c, const std::string& id, std::int64_t rowid) {
    c.execute("UPDATE " + table + " SET is_deleted = 1 WHERE id = ?", {id});
    delete_fts(c, rowid);
  };
}

// Events and digests have no soft delete here: their remove step only calls the delete function
// and leaves the content row alone. Events are also indexed by a trigger on insert, so for them
// the first sync already meets an existing index row.
const IndexedType kTypes[] = {
    {"notes", "notes", "notes_fts", "INSERT INTO notes (id, text, title) VALUES ('x1', '<p>alpha</p>', 'Plan')",
     "UPDATE notes SET text = '<p>bravo</p>' WHERE id = 'x1'", services::index::sync_note_fts,
     soft_delete_with(services::index::delete_note_fts, "notes")},
    {"reads", "reads", "reads_fts",
     "INSERT INTO reads (id, url, title, notes) VALUES ('x1', 'https://a.b', 'alpha', 'n')",
     "UPDATE reads SET title = 'bravo' WHERE id = 'x1'", services::index::sync_read_fts,
     soft_delete_with(services::index::delete_read_fts, "reads")},
    {"finds", "finds", "finds_fts", "INSERT INTO finds (id, name, why_interesting) VALUES ('x1', 'Tool', 'alpha')",
     "UPDATE finds SET why_interesting = 'bravo' WHERE id = 'x1'", services::index::sync_find_fts,
     soft_delete_with(services::index::delete_find_fts, "finds")},
    {"people", "people", "people_fts", "INSERT INTO people (id, name, company) VALUES ('x1', 'Ann', 'alpha')",
     "UPDATE people SET company = 'bravo' WHERE id = 'x1'", services::index::sync_person_fts,
     soft_delete_with(services::index::delete_person_fts, "people")},
    {"events", "google_calendar_events", "events_fts",
     "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title) VALUES ('x1', 'g1', 'c1', 'alpha')",
     "UPDATE google_calendar_events SET title = 'bravo' WHERE id = 'x1'", services::index::sync_event_fts,
     [](Connection& c, const std::string&, std::int64_t rowid) { services::index::delete_event_fts(c, rowid); }},
    {"digests", "digests", "digests_fts", "INSERT INTO digests (id, headline, content) VALUES ('x1', 'alpha', 'text')",
     "UPDATE digests SET headline = 'bravo' WHERE id = 'x1'", services::index::sync_digest_fts,
     [](Connection& c, const std::string& id, std::int64_t) { services::index::delete_digest_fts(c, id); }},
};

class IndexUpkeep : public ::testing::TestWithParam<IndexedType> {
 protected:
  // Each test gets its own database, so the fixed id x1 never collides between types or tests.
  MigratedDatabase db;
};

TEST_P(IndexUpkeep, InsertChangeResyncTwiceAndDeleteRoundTrip) {
  const auto& type = GetParam();
  db->execute(type.insert_sql);
  type.sync(*db, "x1");
  EXPECT_EQ(matches(*db, type.index, "alpha"), 1);
  const std::int64_t rowid = rowid_of(*db, type.table, "x1");
  // The query has no WHERE because the index holds one row at this point. Its rowid must equal the
  // content row's, or the deletes by rowid below would miss it.
  EXPECT_EQ(count(*db, "SELECT rowid FROM " + type.index), rowid);

  db->execute(type.change_sql);
  type.sync(*db, "x1");
  // The repeated call shows that a resync replaces the index row: appending would leave two rows.
  type.sync(*db, "x1");
  EXPECT_EQ(index_rows(*db, type.index), 1);
  // The old word must go together with the old index row, or a search would still find text that
  // the row no longer has.
  EXPECT_EQ(matches(*db, type.index, "alpha"), 0);
  EXPECT_EQ(matches(*db, type.index, "bravo"), 1);

  type.remove(*db, "x1", rowid);
  EXPECT_EQ(index_rows(*db, type.index), 0);
  EXPECT_FALSE(db->in_transaction());
}

TEST_P(IndexUpkeep, UnknownIdsAndRowidsChangeNothing) {
  const auto& type = GetParam();
  db->execute(type.insert_sql);
  type.sync(*db, "x1");
  // This counter only grows while the connection is open, so equal values also rule out writes
  // that undo each other. The soft delete's UPDATE matches no row for `nobody` and adds nothing to
  // it.
  const auto changes_before = db->raw().getTotalChanges();
  type.sync(*db, "nobody");
  type.remove(*db, "nobody", 999999);
  EXPECT_EQ(db->raw().getTotalChanges(), changes_before);
  EXPECT_EQ(index_rows(*db, type.index), 1);
}

// A resync inside the caller's transaction commits nothing of its own: when the caller rolls
// back, the content row and its index row go together.
TEST_P(IndexUpkeep, ResyncJoinsTheCallersTransaction) {
  const auto& type = GetParam();
  {
    // Nothing commits this transaction, so leaving the block rolls it back.
    database::Transaction transaction(*db);
    db->execute(type.insert_sql);
    type.sync(*db, "x1");
    EXPECT_TRUE(db->in_transaction());
  }
  EXPECT_EQ(count(*db, "SELECT count(*) FROM " + type.table), 0);
  EXPECT_EQ(index_rows(*db, type.index), 0);
}

// The lambda turns the type's name into the suffix of the test name, so a failure shows at once
// which index it concerns.
INSTANTIATE_TEST_SUITE_P(EveryType, IndexUpkeep, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return info.param.name; });

// A plain TEST shares only its name with the fixture above and has no db member, which is why it
// creates its own database.
TEST(IndexUpkeep, ManyRowsInOnePassReplaceStaleRowsAndSkipDeletedOnesAcrossChunks) {
  MigratedDatabase db;
  // The unknown id comes first, so a batch that stopped at an id without a row would index
  // nothing.
  std::vector<std::string> ids = {"nobody"};
  // Of these 600 rows only r5 is marked deleted, which leaves 599 for the index.
  for (int i = 0; i < 600; ++i) {
    ids.push_back("r" + std::to_string(i));
    db->execute("INSERT INTO reads (id, url, title, is_deleted) VALUES (?, 'https://a.b', 'alpha', ?)",
                {ids.back(), i == 5});
  }
  // Indexes r1 while it still says `alpha`, so the batch meets a stale row. Afterwards 598 rows
  // hold `alpha` and one holds `bravo`.
  services::index::sync_read_fts(*db, "r1");
  db->execute("UPDATE reads SET title = 'bravo' WHERE id = 'r1'");
  // The second pass starts from a full index and must end with the same numbers, so the batch
  // replaces rows just as the single resync does.
  for (int pass = 0; pass < 2; ++pass) {
    services::index::sync_read_fts_many(*db, ids);
    EXPECT_EQ(index_rows(*db, "reads_fts"), 599);
    EXPECT_EQ(matches(*db, "reads_fts", "alpha"), 598);
    EXPECT_EQ(matches(*db, "reads_fts", "bravo"), 1);
  }
  db->execute("INSERT INTO finds (id, name) VALUES ('f1', 'alpha'), ('f2', 'bravo')");
  services::index::sync_find_fts_many(*db, {"f1", "f2"});
  EXPECT_EQ(index_rows(*db, "finds_fts"), 2);
  EXPECT_FALSE(db->in_transaction());
}

TEST(IndexUpkeep, ResyncOfARowThatNoLongerBelongsRemovesItsIndexRow) {
  MigratedDatabase db;
  db->execute("INSERT INTO digests (id, headline, content) VALUES ('d1', 'Weekly', 'text')");
  services::index::sync_digest_fts(*db, "d1");
  // A digest without content does not belong in the index although its row still exists. The
  // resync therefore has to remove the index row and put none in its place.
  db->execute("UPDATE digests SET content = NULL WHERE id = 'd1'");
  services::index::sync_digest_fts(*db, "d1");
  EXPECT_EQ(index_rows(*db, "digests_fts"), 0);

  // This note was never indexed, so here the resync must decline to add a row, where the digest
  // above needed one removed.
  db->execute("INSERT INTO notes (id, text, is_deleted) VALUES ('n1', 'gone', 1)");
  services::index::sync_note_fts(*db, "n1");
  EXPECT_EQ(index_rows(*db, "notes_fts"), 0);
}

struct DerivedCase {
  const char* stored;  // nullptr: SQL NULL
  const char* text;
};

// Where one derived column comes from: the insert of its JSON source (one bound value), the
// resync of that row and the derived column's read.
struct DerivedColumn {
  const char* insert_sql;
  void (*sync)(Connection&, const std::string&);
  // Reads without a WHERE, which relies on the index holding a single row per case.
  const char* select_sql;
  // Empties the content table and its index, so that the next case can insert x1 again and read
  // only its own text.
  const char* clear_sql;
  bool indexed_on_insert;  // by a trigger of the schema
};

// Every case goes through the insert (and its trigger, for events), the resync and the
// rebuild, which share one derivation; a malformed value never fails the write.
void expect_derived_text(const DerivedColumn& column, std::initializer_list<DerivedCase> cases) {
  MigratedDatabase db;
  auto derived = [&] { return db->query_one(column.select_sql)->begin()->second.as_text(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "NULL");
    // A null pointer becomes an empty Value, which binds SQL NULL, and not a null C string.
    db->execute(column.insert_sql, {c.stored ? database::Value(c.stored) : database::Value()});
    if (column.indexed_on_insert) {
      EXPECT_EQ(derived(), c.text);
    }
    column.sync(*db, "x1");
    EXPECT_EQ(derived(), c.text);
    services::index::rebuild_all_fts(*db);
    EXPECT_EQ(derived(), c.text);
    // Run as a script because clear_sql holds two statements.
    db->exec_script(column.clear_sql);
  }
}

TEST(DerivedText, AttendeesTextFromTheAttendeeJson) {
  expect_derived_text(
      {"INSERT INTO google_calendar_events (id, google_event_id, calendar_id, attendees) VALUES ('x1', 'g', 'c', ?)",
       services::index::sync_event_fts, "SELECT attendees_text FROM events_fts",
       "DELETE FROM google_calendar_events; DELETE FROM events_fts", true},
      {
          {R"([{"email": "ann@x.com", "display_name": "Ann Lee", "response_status": "accepted"},)"
           R"( {"email": "bo@x.com", "display_name": null}])",
           "Ann Lee ann@x.com bo@x.com"},
          {R"([{"display_name": "Zoë"}, {"email": null, "display_name": null}])", "Zoë"},
          {"[]", ""},
          {"not json [", ""},
          {R"({"email": "ann@x.com"})", ""},
          {R"([{"email": "ann@x.com"}, "bo@x.com"])", ""},
          {"", ""},
          {nullptr, ""},
      });
}

// As with attendees, one wrong element empties the whole text: `["planning", 3]` does not give
// `planning`. A valid JSON value that is not an array gives no text either.
TEST(DerivedText, KeyTopicsTextFromTheKeyTopicsJson) {
  expect_derived_text({"INSERT INTO digests (id, headline, content, key_topics) VALUES ('x1', 'h', 'c', ?)",
                       services::index::sync_digest_fts, "SELECT key_topics_text FROM digests_fts",
                       "DELETE FROM digests; DELETE FROM digests_fts", false},
                      {
                          {R"(["planning", "hiring"])", "planning hiring"},
                          {R"(["planning", 3])", ""},
                          {R"({"topic": "planning"})", ""},
                          {"\"planning\"", ""},
                          {"broken", ""},
                          {"", ""},
                          {nullptr, ""},
                      });
}

// No sync function is called in this test, so the schema's triggers alone must keep the index
// right.
TEST(EventTriggers, KeepOneIndexRowPerEventThroughEveryKindOfWrite) {
  MigratedDatabase db;
  db->execute(
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title) VALUES ('e1', 'g1', 'c', "
      "'Standup')");
  db->execute("UPDATE google_calendar_events SET title = 'Retro', attendees = '[{\"email\": \"kim@x.com\"}]'");
  // Both words must occur in the same index row, one from the title and one from the text derived
  // from the attendees.
  EXPECT_EQ(matches(*db, "events_fts", "retro kim"), 1);
  EXPECT_EQ(matches(*db, "events_fts", "standup"), 0);

  // A replacing insert removes the old row without delete triggers.
  db->execute(
      "INSERT OR REPLACE INTO google_calendar_events (id, google_event_id, calendar_id, title) "
      "VALUES ('e1', 'g1', 'c', 'Planning')");
  EXPECT_EQ(index_rows(*db, "events_fts"), 1);
  // The replacing row can have a different rowid from the old one, so the index row must be found
  // under the rowid the event has now.
  EXPECT_EQ(count(*db, "SELECT rowid FROM events_fts WHERE events_fts MATCH 'planning'"),
            rowid_of(*db, "google_calendar_events", "e1"));

  db->execute("DELETE FROM google_calendar_events");
  EXPECT_EQ(index_rows(*db, "events_fts"), 0);
  EXPECT_TRUE(services::index::is_fts_in_sync(*db));
}

// A fixture with drift in several indexes: unindexed live and deleted notes, an indexed read,
// a stray people row, an event (indexed by its trigger) and a digest without content.
void make_drift(Connection& c) {
  // n2 has empty text but still counts as a live note, so the check expects 2 notes.
  c.execute("INSERT INTO notes (id, text, title) VALUES ('n1', '<p>quarterly plan</p>', NULL), ('n2', '', NULL)");
  c.execute("INSERT INTO notes (id, text, is_deleted) VALUES ('n3', 'deleted', 1)");
  c.execute("INSERT INTO reads (id, url, title) VALUES ('r1', 'https://a.b', 'Long read')");
  services::index::sync_read_fts(c, "r1");
  // Written straight into the index, with no person behind it, to give a surplus where notes give
  // a shortage.
  c.execute("INSERT INTO people_fts (rowid, name) VALUES (77, 'Ghost')");
  c.execute(
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title) VALUES ('e1', 'g', 'c', 'Sync')");
  c.execute("INSERT INTO digests (id, headline, content) VALUES ('d1', 'Scheduled', NULL)");
}

TEST(CountCheck, ReportsEachPairInIndexOrder) {
  MigratedDatabase db;
  make_drift(*db);
  // In each pair the content rows come first and the index rows second. Notes are 2 against 0
  // because the deleted n3 is not counted, and digests are 0 against 0 because d1 has no content.
  const std::vector<FtsPair> expected = {{"notes", 2, 0},  {"reads", 1, 1},  {"finds", 0, 0},
                                         {"people", 0, 1}, {"events", 1, 1}, {"digests", 0, 0}};
  EXPECT_EQ(services::index::check_fts_sync(*db), expected);
  EXPECT_FALSE(services::index::is_fts_in_sync(*db));
}

TEST(CountCheck, EnsureRebuildsOnDriftAndThenWritesNothing) {
  MigratedDatabase db;
  make_drift(*db);
  LogCapture log("zoral.services.fts");
  const auto counts = services::index::ensure_fts_sync(*db);
  // These are the counts after the rebuild, so the stray people row is gone and people stand at 0.
  const FtsCounts expected = {{"notes", 2}, {"reads", 1}, {"finds", 0}, {"people", 0}, {"events", 1}, {"digests", 0}};
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(*counts, expected);
  // People follow directly after notes, which shows that pairs that agree, such as reads with 1
  // and 1, are left out of the warning.
  EXPECT_TRUE(log.contains("warning | FTS indexes out of sync: notes: 2 vs 0 in FTS, people: 0 vs 1 in FTS"));
  EXPECT_TRUE(log.contains("Rebuilt notes_fts: 2 entries"));
  EXPECT_TRUE(services::index::is_fts_in_sync(*db));
  EXPECT_EQ(matches(*db, "notes_fts", "quarter*"), 1);

  const auto changes_before = db->raw().getTotalChanges();
  // An empty result means that no rebuild took place; the change counter confirms that the check
  // itself wrote nothing.
  EXPECT_EQ(services::index::ensure_fts_sync(*db), std::nullopt);
  EXPECT_EQ(db->raw().getTotalChanges(), changes_before);
}

TEST(CountCheck, ReplacedContentRowLeavesSurplusUntilTheRebuild) {
  MigratedDatabase db;
  db->execute("INSERT INTO notes (id, text) VALUES ('n1', 'first')");
  services::index::sync_note_fts(*db, "n1");
  // The replacement takes a new rowid, so the next sync adds a row under it and never touches the
  // one left under the old rowid. That gives 1 content row against 2 index rows.
  db->execute("INSERT OR REPLACE INTO notes (id, text) VALUES ('n1', 'second')");
  services::index::sync_note_fts(*db, "n1");
  EXPECT_EQ(services::index::check_fts_sync(*db).front(), (FtsPair{"notes", 1, 2}));
  services::index::ensure_fts_sync(*db);
  EXPECT_EQ(index_rows(*db, "notes_fts"), 1);
  EXPECT_EQ(matches(*db, "notes_fts", "second"), 1);
}

TEST(Rebuild, RecreatedIndexesKeepWorkingWithTheEventTriggers) {
  MigratedDatabase db;
  services::index::rebuild_all_fts(*db);
  // Inserted without a sync call: after a rebuild the schema's trigger must still reach the events
  // index.
  db->execute(
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title) VALUES ('e1', 'g', 'c', "
      "'Offsite')");
  EXPECT_EQ(matches(*db, "events_fts", "offsite"), 1);
}

// The digests index comes last: breaking its source makes the rebuild fail after the other
// five were emptied and refilled, and every index must be as it was before.
TEST(Rebuild, FailurePartWayLeavesEveryIndexAsItWas) {
  MigratedDatabase db;
  // n2 stays unindexed on purpose. If the refilled notes index survived the failure it would hold
  // two rows, while a complete rollback leaves the one from before.
  db->execute("INSERT INTO notes (id, text) VALUES ('n1', 'kept'), ('n2', 'unindexed')");
  services::index::sync_note_fts(*db, "n1");
  db->execute("DROP VIEW digests_fts_rows");
  EXPECT_THROW(services::index::rebuild_all_fts(*db), std::exception);
  EXPECT_FALSE(db->in_transaction());
  EXPECT_EQ(index_rows(*db, "notes_fts"), 1);
  EXPECT_EQ(matches(*db, "notes_fts", "kept"), 1);
}

// The start-up runs the check on the system's database; a failing check is logged, not raised.
class InitDbCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests of this fixture share one database path, so each starts by deleting the file. The
    // write-ahead log and shared-memory files go with it, as they belong to the old database.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(config::db_path().string() + suffix);
    app::init_db(shipped_migrations());
    // Opened only after init_db, when the new file exists and has its tables.
    connection = database::get_connection();
  }
  std::unique_ptr<Connection> connection;
};

TEST_F(InitDbCheck, RepairsDriftAtStartUp) {
  connection->execute("INSERT INTO notes (id, text) VALUES ('n1', 'unindexed')");
  // Stands for a second start on a database that already exists. The connection opened in SetUp
  // remains open and sees the repaired indexes.
  app::init_db(shipped_migrations());
  EXPECT_TRUE(services::index::is_fts_in_sync(*connection));
}

TEST_F(InitDbCheck, FailedCheckIsLoggedAndStartUpGoesOn) {
  connection->execute("INSERT INTO digests (id, headline, content) VALUES ('d1', 'h', 'unindexed')");
  // The check reads digests through this view, so without it the check fails with an error and
  // does not merely report drift.
  connection->exec_script("DROP VIEW digests_fts_rows");
  // The message is expected on the database logger and not on the index service's, since it is the
  // start-up code that catches the failure.
  LogCapture log("zoral.database");
  EXPECT_NO_THROW(app::init_db(shipped_migrations()));
  EXPECT_TRUE(log.contains("warning | FTS sync check failed: "));
}

}  // namespace
}  // namespace zoral::test
