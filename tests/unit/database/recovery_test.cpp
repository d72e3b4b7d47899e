// Integrity check, backup and rebuild of damaged databases, and the dump they go through.
// Builds, damages and rebuilds databases in temporary folders and the test data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "config/config.hpp"
#include "database/damage.hpp"
#include "database/dump.hpp"
#include "database/init.hpp"
#include "database/migrations.hpp"
#include "database/recovery.hpp"
#include "support/migrated_db.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace zoral::database {
namespace {

namespace fs = std::filesystem;


// Builds real databases, overwrites pages or whole files with junk, and checks what the integrity
// check reports and what a rebuild saves. The RecoveryTest cases call the check and the rebuild
// directly, and read the leaf pages beforehand, so that the number of rows lost is known exactly.
// The start-up cases go through init_db() on the data folder: prepare() leaves a file as an
// earlier run would, start_up_plan() tells which checks are due, and run_deferred_check() and
// close_db() settle what the next start owes. Writers are closed before their file is damaged,
// since the WAL could still hold a good copy of a page.
std::int64_t scalar(Connection& conn, const std::string& sql) { return conn.query_one(sql)->begin()->second.as_int(); }

// A file that cannot be opened reads as an empty string, so a test that needs content must check
// for it.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void overwrite_page(const fs::path& db, std::int64_t page_number, std::int64_t page_size) {
  // Opening for reading and writing keeps the rest of the file; opening for output alone would cut
  // it to nothing.
  std::fstream file(db, std::ios::binary | std::ios::in | std::ios::out);
  // SQLite numbers pages from 1: with 4096-byte pages, page 3 starts at byte 8192.
  file.seekp((page_number - 1) * page_size);
  file << std::string(page_size, '\xA5');
}

std::vector<fs::path> backups_in(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto name = entry.path().filename().string();
    // The ending leaves out the -wal copy beside a backup, so one rebuild counts as one backup.
    if (name.starts_with("zoral_corrupted_") && name.ends_with(".db")) found.push_back(entry.path());
  }
  return found;
}

// A small copy of the system's shapes: a content table with an index, an external-content
// full-text index fed by a trigger, a full-text table that keeps its own text, AUTOINCREMENT.
class RecoveryTest : public ::testing::Test {
 protected:
  static constexpr int ROWS = 2000;
  test::TempDir dir;
  fs::path db = dir / "zoral.db";

  std::unique_ptr<Connection> make_content_db() {
    auto conn = open_connection(db);
    // Deleting counter 3 leaves the highest id at 2 while AUTOINCREMENT still remembers 3. A
    // rebuild that lost this memory would hand out 3 again instead of 4.
    conn->exec_script(R"(
      CREATE TABLE notes(pk INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, body TEXT, score REAL);
      CREATE INDEX notes_score ON notes(score);
      CREATE VIRTUAL TABLE notes_fts USING fts5(body, content='notes', content_rowid='pk');
      CREATE TRIGGER notes_ai AFTER INSERT ON notes BEGIN
        INSERT INTO notes_fts(rowid, body) VALUES (new.pk, new.body);
      END;
      CREATE VIRTUAL TABLE tags_fts USING fts5(name);
      CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, n INTEGER);
      INSERT INTO tags_fts(name) VALUES ('alpha'), ('beta');
      INSERT INTO counters(n) VALUES (1), (2), (3);
      DELETE FROM counters WHERE id = 3;
    )");
    // Added once the trigger exists, because the trigger is what fills notes_fts.
    add_notes(*conn, 1, ROWS);
    return conn;
  }

  static void add_notes(Connection& conn, int first, int last) {
    Transaction tx(conn);
    // Both bounds are included. The 300 padding characters spread the rows over many pages, and a
    // word of its own lets a search find a single row.
    for (int i = first; i <= last; ++i)
      conn.execute("INSERT INTO notes(pk, id, body, score) VALUES(?, ?, ?, ?)",
                   {i, "n" + std::to_string(i), "word" + std::to_string(i) + " " + std::string(300, 'x'), i / 2.0});
    tx.commit();
  }

  // The leaf pages of `table` with their row counts, in key order.
  static std::vector<std::pair<std::int64_t, std::int64_t>> leaves(Connection& conn, const std::string& table) {
    std::vector<std::pair<std::int64_t, std::int64_t>> pages;
    // On a leaf page of a table each cell is one row, so ncell is the number of rows lost when
    // that page is overwritten.
    for (const auto& row : conn.query("SELECT pageno, ncell FROM dbstat WHERE name = ? AND pagetype = 'leaf' ORDER BY path", {table}))
      pages.emplace_back(row["pageno"].as_int(), row["ncell"].as_int());
    return pages;
  }
};

TEST_F(RecoveryTest, CheckReportsEachStateOfTheFile) {
  // A missing file counts as healthy, so a first start is not taken for damage.
  EXPECT_EQ(check_database_integrity(db).message, "No existing database");
  EXPECT_TRUE(check_database_integrity(db).ok);
  // The returned connection is dropped at once, so the check meets a closed file.
  make_content_db();
  EXPECT_TRUE(check_database_integrity(db).ok);
  EXPECT_EQ(check_database_integrity(db).message, "Database integrity OK");
}

TEST_F(RecoveryTest, LockedDatabaseIsBusyNotDamaged) {
  struct Holder {
    const char* name;
    bool wal;
    const char* lock;
  };
  // Each mode needs its own way to shut readers out. A WAL reader normally passes a writer, so
  // that case takes the exclusive locking mode, which outlasts the COMMIT; the other holds its
  // lock by leaving the transaction open.
  const Holder holders[] = {
      {"wal exclusive locking mode", true, "PRAGMA locking_mode = EXCLUSIVE; BEGIN IMMEDIATE; INSERT INTO t VALUES(2); COMMIT;"},
      {"rollback journal exclusive transaction", false, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(2);"},
  };
  for (const auto& holder : holders) {
    SCOPED_TRACE(holder.name);
    fs::remove(db);
    // A Connection built directly stays on the rollback journal, while open_connection() switches
    // the file to WAL.
    auto writer = holder.wal ? open_connection(db) : std::make_unique<Connection>(db);
    writer->exec_script(std::string("CREATE TABLE t(x); INSERT INTO t VALUES(1); ") + holder.lock);
    const auto bytes = read_bytes(db);
    const auto result = check_database_integrity(db);
    EXPECT_TRUE(result.ok);
    EXPECT_TRUE(result.busy);
    EXPECT_TRUE(result.message.starts_with("Database busy: ")) << result.message;
    // A busy file may belong to a running program, so the check must neither change it nor set a
    // copy aside.
    EXPECT_EQ(read_bytes(db), bytes);
    EXPECT_TRUE(backups_in(dir.path()).empty());
  }
}

TEST_F(RecoveryTest, NonDatabaseFileIsSetAsideAndReplacedByAFreshOne) {
  std::ofstream(db) << std::string(8192, 'z');
  const auto check = check_database_integrity(db);
  EXPECT_FALSE(check.ok);
  EXPECT_TRUE(check.message.starts_with("Database error: ")) << check.message;

  // False means that nothing could be carried over. The old file has been moved to a backup and no
  // file is left at the path, so the next open starts an empty database.
  EXPECT_FALSE(backup_and_rebuild_database(db));
  const auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_bytes(backups[0]), std::string(8192, 'z'));
  EXPECT_FALSE(fs::exists(db));

  auto fresh = open_connection(db);
  run_migrations(*fresh, test::shipped_migrations());
  EXPECT_GE(get_schema_version(*fresh), 1);
  EXPECT_EQ(scalar(*fresh, "SELECT count(*) FROM settings WHERE key = 'lock_enabled'"), 1);
}

TEST_F(RecoveryTest, DamagedDatabaseKeepsEveryReadableRow) {
  auto conn = make_content_db();
  const auto page_size = scalar(*conn, "PRAGMA page_size");
  const auto pages = leaves(*conn, "notes");
  // Keeps the two chosen leaves apart, with whole pages around them: with 30 leaves they would be
  // numbers 10 and 20.
  ASSERT_GT(pages.size(), 20u);
  // Two separate damaged regions in the middle of the table.
  const auto first = pages[pages.size() / 3], second = pages[2 * pages.size() / 3];
  // Closing the last connection folds the WAL into the file. Otherwise the damaged pages could
  // still be read from the log.
  conn.reset();
  overwrite_page(db, first.first, page_size);
  overwrite_page(db, second.first, page_size);

  ASSERT_FALSE(check_database_integrity(db).ok);
  ASSERT_TRUE(backup_and_rebuild_database(db));
  EXPECT_FALSE(fs::exists(dir / "recovery_dump.sql"));
  EXPECT_EQ(backups_in(dir.path()).size(), 1u);

  auto rebuilt = open_connection(db);
  EXPECT_TRUE(check_database_integrity(db).ok);
  // Only the rows on the two overwritten leaves may be missing; ncell gives their number.
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes"), ROWS - first.second - second.second);
  // The first and last keys are both there, so reading went on past each damaged region instead of
  // stopping at it.
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes WHERE pk IN (1, 2000)"), 2);
  // The external-content index is rebuilt from the rows that survived.
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'word1'"), 1);
  // Every body contains a run of x, so this search must find as many rows as the table holds.
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'x*'"),
            scalar(*rebuilt, "SELECT count(*) FROM notes"));
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM tags_fts WHERE tags_fts MATCH 'beta'"), 1);
  // Index, trigger and AUTOINCREMENT state come back with the rows.
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM sqlite_master WHERE name IN ('notes_score', 'notes_ai')"), 2);
  // No direct write to the index happens here, so finding the word proves that the trigger works
  // again.
  rebuilt->execute("INSERT INTO notes(pk, id, body) VALUES(5000, 'new', 'freshword')");
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'freshword'"), 1);
  rebuilt->execute("INSERT INTO counters(n) VALUES(4)");
  EXPECT_EQ(rebuilt->last_insert_rowid(), 4);
}

TEST_F(RecoveryTest, DamageAtEitherEndOfTheTableLosesOnlyThatPage) {
  enum class End { first, last };
  for (const End end : {End::first, End::last}) {
    SCOPED_TRACE(end == End::first ? "first leaf" : "last leaf");
    // Clears out the database and the backup of the round before, so both rounds start from an
    // empty folder.
    for (const auto& entry : fs::directory_iterator(dir.path())) fs::remove_all(entry.path());
    auto conn = make_content_db();
    const auto page_size = scalar(*conn, "PRAGMA page_size");
    const auto pages = leaves(*conn, "notes");
    const auto damaged = end == End::first ? pages.front() : pages.back();
    conn.reset();
    overwrite_page(db, damaged.first, page_size);

    ASSERT_TRUE(backup_and_rebuild_database(db));
    auto rebuilt = open_connection(db);
    EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes"), ROWS - damaged.second);
    // The overwritten leaf held key 1 or key 2000, so exactly one of the two is left.
    EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes WHERE pk IN (1, 2000)"), 1);
  }
}

TEST_F(RecoveryTest, RowsStillInTheWriteAheadLogSurviveAndTheLogIsBackedUp) {
  auto conn = make_content_db();
  const auto page_size = scalar(*conn, "PRAGMA page_size");
  const auto pages = leaves(*conn, "notes");
  // Moves everything into the database file and empties the log. With automatic checkpoints then
  // turned off, the 50 rows added next exist in the log alone.
  conn->query("PRAGMA wal_checkpoint(TRUNCATE)");
  conn->exec_script("PRAGMA wal_autocheckpoint = 0");
  add_notes(*conn, ROWS + 1, ROWS + 50);

  // The files as a crash would leave them: rows in the -wal file only.
  test::TempDir crash;
  const fs::path image = crash / "zoral.db";
  // Copied while conn is still open, because closing it would fold the log into the file and
  // remove it.
  fs::copy_file(db, image);
  fs::copy_file(dir / "zoral.db-wal", crash / "zoral.db-wal");
  const auto wal_bytes = read_bytes(crash / "zoral.db-wal");
  ASSERT_FALSE(wal_bytes.empty());
  // The new rows were appended at the end of the table, so the log holds no newer copy of this
  // middle leaf that could hide the damage.
  overwrite_page(image, pages[pages.size() / 2].first, page_size);

  ASSERT_FALSE(check_database_integrity(image).ok);
  ASSERT_TRUE(backup_and_rebuild_database(image));
  const auto backups = backups_in(crash.path());
  ASSERT_EQ(backups.size(), 1u);
  // Opening the database for recovery may fold in or remove the log, so the backup has to hold the
  // log as it was found.
  EXPECT_EQ(read_bytes(backups[0].string() + "-wal"), wal_bytes);

  auto rebuilt = open_connection(image);
  // Keys above 2000 were never in the copied database file, so all 50 must have come out of the
  // log.
  EXPECT_EQ(scalar(*rebuilt, "SELECT count(*) FROM notes WHERE pk > 2000"), 50);
}

TEST_F(RecoveryTest, DumpRoundTripsEveryKindOfValueAndIsOwnerOnly) {
  auto conn = open_connection(db);
  // doubled is a generated column and cannot be inserted into, so the dump has to leave it out and
  // let SQLite work it out again.
  conn->exec_script("CREATE TABLE v(a, b, doubled AS (length(b) * 2))");
  // Values that are easily lost in SQL text: quotes, a line break and a comment mark, the smallest
  // 64-bit integer, a zero byte, a real without a fraction, invalid UTF-8 and a blob holding the
  // quote byte 0x27. The length 10 is given because a plain C string would end at the zero byte.
  const std::vector<Params> rows = {
      {nullptr, "it's \"quoted\"\nover two lines; --"},
      {std::int64_t{-9223372036854775807LL - 1}, std::string("nul\0inside", 10)},
      {2.0, "\xff\xfe broken utf-8"},
      {1e300, Blob{0, 0x27, 0xff}},
      {-0.1, "é 😀"},
  };
  for (const auto& row : rows) conn->execute("INSERT INTO v(a, b) VALUES(?, ?)", row);
  conn->execute("INSERT INTO v(rowid, a, b) VALUES(-5, 'negative rowid', '')");

  // With no mask in force, the mode 0600 checked below can only come from write_dump() itself. The
  // old mask is put back straight after.
  const mode_t old_mask = umask(0);
  write_dump(*conn, dir / "dump.sql");
  umask(old_mask);
  struct stat info {};
  ASSERT_EQ(stat((dir / "dump.sql").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  Connection copy(dir / "copy.db");
  load_dump(copy, dir / "dump.sql");
  // Comparing typeof() as well shows whether 2.0 came back as the integer 2, and naming rowid
  // shows whether -5 was kept.
  const std::string all = "SELECT rowid, a, typeof(a) AS ta, b, typeof(b) AS tb, doubled FROM v ORDER BY rowid";
  const auto original = conn->query(all), loaded = copy.query(all);
  ASSERT_EQ(loaded.size(), original.size());
  for (std::size_t i = 0; i < original.size(); ++i)
    for (const auto& [column, value] : original[i]) EXPECT_EQ(loaded[i][column], value) << i << " " << column;
}

// A full disk is no damage: the check says why it cannot read the file. A backup that cannot
// be written leaves nothing of itself behind and the damaged file as it was.
TEST_F(RecoveryTest, AFullDiskIsNoDamageAndABackupThatCannotFitLeavesNothing) {
  // 4 << 20 bytes are 4 MiB, enough for the content database while leaving a limited space for
  // fill() to use up.
  test::SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small disk: " << disk.reason();
  // Points the fixture's own path at the small disk, so that make_content_db() builds there.
  db = disk / "zoral.db";
  auto conn = make_content_db();
  const auto page_size = scalar(*conn, "PRAGMA page_size");
  const auto pages = leaves(*conn, "notes");
  conn.reset();
  overwrite_page(db, pages[pages.size() / 2].first, page_size);
  const auto bytes = read_bytes(db);
  // Filled last, since building and damaging the database still need room.
  disk.fill();

  const auto check = check_database_integrity(db);
  EXPECT_FALSE(check.ok);
  // This flag sets a file that could not be read apart from one that was read and found damaged.
  EXPECT_TRUE(check.unreadable);
  EXPECT_TRUE(check.message.starts_with("No space left on device: ")) << check.message;

  try {
    backup_and_rebuild_database(db);
    ADD_FAILURE() << "the backup cannot fit on the disk";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("No space left on device: ")) << e.what();
  }
  EXPECT_TRUE(backups_in(disk.path()).empty());
  // The damaged file is the only copy of the data at this point, so a failed backup must not have
  // touched it.
  EXPECT_EQ(read_bytes(db), bytes);
}

TEST(InitDb, FirstStartCreatesTheDatabaseAndADamagedOneIsReplaced) {
  fs::remove_all(config::data_dir());
  init_db(test::shipped_migrations());
  auto conn = get_connection();
  EXPECT_GE(get_schema_version(*conn), 1);
  EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM settings WHERE key = 'person_interactions_populated'"), 1);
  // Hands the connection back first, because close_idle_connections() deals with idle connections
  // and not with one still lent.
  conn.reset();
  close_idle_connections();  // as at shut-down: the damage below comes while nothing is open

  // Replaces the whole file with 4096 bytes that carry no SQLite header, so nothing can be read
  // from it.
  std::ofstream(config::db_path(), std::ios::binary | std::ios::trunc) << std::string(4096, 'q');
  init_db(test::shipped_migrations());
  EXPECT_EQ(backups_in(config::data_dir()).size(), 1u);
  EXPECT_EQ(scalar(*get_connection(), "SELECT count(*) FROM settings WHERE key = 'lock_enabled'"), 1);
}

// The start-up check after each way the last run can have ended: a healthy file goes straight
// to serving with every row; a damaged one is recovered before serving, also when the damage
// came after a clean shut-down and only a check of every page sees it.
class StartUpCheck : public RecoveryTest {
 protected:
  enum class Damage { none, page, not_a_database };
  static constexpr int NOTES = 1500;

  // The data folder's database with NOTES notes, left as the last run ended. Answers how many
  // notes the damage takes away.
  std::int64_t prepare(bool clean_shutdown, Damage damage) {
    fs::remove_all(config::data_dir());
    init_db(test::shipped_migrations());
    // Settles the check that this first start left for later. Without it a clean shut-down would
    // still owe a full check, and the clean cases would get another plan.
    run_deferred_check();
    {
      auto conn = get_connection();
      // Ends before conn does, so the rows are committed and the connection is back in the pool
      // before the shut-down that follows.
      Transaction tx(*conn);
      for (int i = 0; i < NOTES; ++i)
        conn->execute("INSERT INTO notes (id, text, date, timestamp) VALUES (?, ?, '2026-01-02', '2026-01-02T10:00:00+00:00')",
                      {"note-" + std::to_string(i), std::string(300, 'n')});
      tx.commit();
    }
    if (clean_shutdown) close_db();
    else close_idle_connections();  // a cut-off run: the file is whole, the record is missing
    if (damage == Damage::not_a_database) std::ofstream(config::db_path(), std::ios::trunc) << std::string(4096, 'q');
    // A file that is no database answers 0 here; its callers must expect no notes at all instead
    // of subtracting this number.
    if (damage != Damage::page) return 0;
    // Opened directly and not borrowed, so the pool stays empty and this connection closes when
    // the method returns.
    Connection reader(config::db_path());
    const auto page_size = scalar(reader, "PRAGMA page_size");
    const auto pages = leaves(reader, "notes");
    overwrite_page(config::db_path(), pages[pages.size() / 2].first, page_size);
    return pages[pages.size() / 2].second;
  }
};

TEST_F(StartUpCheck, HealthyFilesServeAndDamagedOnesAreRecoveredAfterEitherEnd) {
  struct Case {
    const char* name;
    bool clean_shutdown;
    Damage damage;
    StartUpPlan plan;
  };
  // In a plan the first check comes before serving and the second runs later. An unchanged file
  // after a clean stop gets the schema check first, but one altered since then gets the quick
  // check at once with nothing left over. After a cut-off run the full check waits, as the schema
  // check is enough to notice a file that is no database.
  const Case cases[] = {
      {"healthy after a clean shut-down", true, Damage::none, {IntegrityCheck::schema, IntegrityCheck::quick}},
      {"healthy after a cut-off run", false, Damage::none, {IntegrityCheck::schema, IntegrityCheck::full}},
      {"damaged page after a clean shut-down", true, Damage::page, {IntegrityCheck::quick, std::nullopt}},
      {"not a database after a clean shut-down", true, Damage::not_a_database, {IntegrityCheck::quick, std::nullopt}},
      {"not a database after a cut-off run", false, Damage::not_a_database,
       {IntegrityCheck::schema, IntegrityCheck::full}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lost = prepare(c.clean_shutdown, c.damage);
    // Asked before init_db(), while the files are still as the last run left them.
    EXPECT_EQ(start_up_plan(), c.plan);
    init_db(test::shipped_migrations());
    EXPECT_EQ(backups_in(config::data_dir()).size(), c.damage == Damage::none ? 0u : 1u);
    {
      // The first write of the session succeeds.
      auto conn = get_connection();
      conn->execute("INSERT INTO notes (id, text, date, timestamp) VALUES ('after', 'x', '2026-01-03', '2026-01-03')");
      // The extra 1 is the note just written: 1501 for a healthy file, 1 for one that was no
      // database, and 1501 less the lost rows for a damaged page.
      EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM notes"),
                (c.damage == Damage::not_a_database ? 0 : NOTES - lost) + 1);
      EXPECT_EQ(scalar(*conn, "SELECT count(*) FROM settings WHERE key = 'lock_enabled'"), 1);
    }
    // Must also answer true in the cases whose plan had no later check.
    EXPECT_TRUE(run_deferred_check());
    close_db();
    EXPECT_EQ(start_up_plan(), (StartUpPlan{IntegrityCheck::schema, IntegrityCheck::quick}));
    // The next round deletes the data folder, so no pooled connection may still hold the old file
    // open.
    close_idle_connections();
  }
}

TEST_F(StartUpCheck, AFullCheckThatTheShutDownCutOffIsOwedToTheNextStart) {
  prepare(false, Damage::none);
  init_db(test::shipped_migrations());
  // Stops cleanly without run_deferred_check(). The full check stays due, where a settled run
  // would owe only the quick one.
  close_db();
  EXPECT_EQ(start_up_plan(), (StartUpPlan{IntegrityCheck::schema, IntegrityCheck::full}));
  close_idle_connections();
}

// After a cut-off run the file is served at once. A page damaged before that start is still
// found, by the check of every page that runs while serving or by the first query that reads
// it, and the next start-up recovers the file, after a stop or a crash alike.
TEST_F(StartUpCheck, DamageFoundWhileServingIsRecoveredByTheNextStart) {
  enum class Found { by_the_deferred_check_then_a_stop, by_a_query_then_a_crash };
  for (const Found found : {Found::by_the_deferred_check_then_a_stop, Found::by_a_query_then_a_crash}) {
    SCOPED_TRACE(found == Found::by_a_query_then_a_crash ? "by a query, then a crash" : "by the check, then a stop");
    // The cut-off run matters: after a clean stop the altered file would be checked before
    // serving, and the damage would not get this far.
    const auto lost = prepare(false, Damage::page);
    init_db(test::shipped_migrations());
    EXPECT_TRUE(backups_in(config::data_dir()).empty());
    // The schema check does not read the leaf pages of notes, so the file is served with its
    // damage still unknown.
    EXPECT_FALSE(damage_found());
    if (found == Found::by_the_deferred_check_then_a_stop) {
      EXPECT_FALSE(run_deferred_check());
      EXPECT_TRUE(damage_found());
      close_db();
    } else {
      // Adding up the text lengths makes SQLite read every row and so reach the bad page. A
      // count(*) could be answered from an index without touching it.
      EXPECT_THROW(get_connection()->query("SELECT sum(length(text)) FROM notes"), SQLite::Exception);
      EXPECT_TRUE(damage_found());
      // Leaves out close_db(), so the finding has to be remembered without an orderly stop.
      close_idle_connections();
    }
    // Once damage is known, a full check comes before serving and nothing is put off, however the
    // run ended.
    EXPECT_EQ(start_up_plan(), (StartUpPlan{IntegrityCheck::full, std::nullopt}));

    init_db(test::shipped_migrations());
    EXPECT_EQ(backups_in(config::data_dir()).size(), 1u);
    // Recovery clears the finding; if it stayed, each later start would pay for a full check
    // again.
    EXPECT_FALSE(damage_found());
    EXPECT_EQ(scalar(*get_connection(), "SELECT count(*) FROM notes"), NOTES - lost);
    close_db();
    EXPECT_EQ(start_up_plan(), (StartUpPlan{IntegrityCheck::schema, IntegrityCheck::quick}));
    close_idle_connections();
  }
}

}  // namespace
}  // namespace zoral::database
