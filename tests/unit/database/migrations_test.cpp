// The migration runner: order, numbering, idempotence and failing scripts.
// Writes scripts and databases in temporary folders; reads the shipped migrations folder.
#include <gtest/gtest.h>

#include <fstream>

#include "database/migrations.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace zoral::database {
namespace {

// Feeds run_migrations() small scripts written to a temporary folder and checks which of them ran,
// in what order and what was recorded. The tests compare three traces: the applied table that the
// scripts fill themselves, the ledger of script names, and the schema version. A test writes
// scripts, may set a version to pose as an older store, and runs the migrations; several then add
// or repair a script and run them again. The last test uses the shipped scripts instead.
class MigrationsTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path scripts = dir / "migrations";
  std::unique_ptr<Connection> conn = open_connection(dir / "t.db");

  void SetUp() override { std::filesystem::create_directories(scripts); }

  // A script that records its own name when it runs.
  void write_recording(const std::string& name) {
    // Any script may come first, so each one creates the table if needed. The table has no unique
    // key, so a script that ran twice would show as two rows.
    write(name, "CREATE TABLE IF NOT EXISTS applied(name TEXT); INSERT INTO applied VALUES('" + name + "');");
  }
  // The temporary stream closes at the semicolon, so the script is complete on disk before a run.
  // Writing to an existing name replaces that script.
  void write(const std::string& name, const std::string& sql) { std::ofstream(scripts / name) << sql; }

  std::vector<std::string> applied() {
    std::vector<std::string> names;
    // The table exists only once a recording script has run, so its absence means that none did.
    if (!conn->query_one("SELECT 1 FROM sqlite_master WHERE name = 'applied'")) return names;
    for (const auto& row : conn->query("SELECT name FROM applied ORDER BY rowid")) names.push_back(row["name"].as_text());
    return names;
  }
  std::vector<std::string> ledger() {
    std::vector<std::string> names;
    // Sorted by name, so this tells which scripts are recorded but not when they ran; applied()
    // keeps the running order.
    for (const auto& row : conn->query(std::string("SELECT name FROM ") + kMigrationLedger + " ORDER BY name"))
      names.push_back(row["name"].as_text());
    return names;
  }
};

TEST_F(MigrationsTest, RunsNumberedScriptsInNameOrderAndSkipsOthers) {
  // Written out of order on purpose, with two names that do not begin with a number. Running the
  // text file would fail, as it holds no SQL.
  for (const char* name : {"003_c.sql", "001_a.sql", "notes.sql", "x1_bad.sql", "002_b.sql"}) write_recording(name);
  write("004_not_sql.txt", "this is not sql");
  run_migrations(*conn, scripts);
  EXPECT_EQ(applied(), (std::vector<std::string>{"001_a.sql", "002_b.sql", "003_c.sql"}));
  EXPECT_EQ(get_schema_version(*conn), 3);
}

TEST_F(MigrationsTest, SecondRunAppliesNothing) {
  write_recording("001_a.sql");
  write_recording("002_b.sql");
  run_migrations(*conn, scripts);
  run_migrations(*conn, scripts);
  EXPECT_EQ(applied().size(), 2u);
}

TEST_F(MigrationsTest, StoredVersionFortyRunsOnlyLaterScripts) {
  for (const char* name : {"039_a.sql", "040_b.sql", "041_c.sql", "042_d.sql"}) write_recording(name);
  // Poses as a store with a version but no record of names: 39 and 40 count as done, 41 and 42 do
  // not.
  set_schema_version(*conn, 40);
  run_migrations(*conn, scripts);
  EXPECT_EQ(applied(), (std::vector<std::string>{"041_c.sql", "042_d.sql"}));
  EXPECT_EQ(get_schema_version(*conn), 42);
}

TEST_F(MigrationsTest, NumberIsTheDecimalPrefixBeforeTheFirstUnderscore) {
  // The prefix has to be read as decimal. Taken as octal, 014 would be 12, which is below the
  // stored 13, and the script would be skipped.
  write_recording("014_fourteen_with_more.sql");
  // Has no underscore, and 9 is below 13 as a number, though it would sort after 014 as text.
  write_recording("9.sql");
  set_schema_version(*conn, 13);
  run_migrations(*conn, scripts);
  EXPECT_EQ(applied(), (std::vector<std::string>{"014_fourteen_with_more.sql"}));
}

TEST_F(MigrationsTest, EmptyFolderChangesNothing) {
  run_migrations(*conn, scripts);
  // SQLite starts a new file with user_version 0, and a run without scripts must leave it there.
  EXPECT_EQ(get_schema_version(*conn), 0);
}

// Going on without the scripts would serve an empty or outdated schema as if all were well.
TEST_F(MigrationsTest, FolderThatCannotBeListedIsAnErrorNamingIt) {
  std::ofstream(dir / "a_file") << "not a folder";
  // One path does not exist and the other is a plain file; both must be refused with an error that
  // names the path.
  for (const auto& folder : {dir / "absent", dir / "a_file"}) {
    try {
      run_migrations(*conn, folder);
      FAIL() << folder;
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(folder.string()), std::string::npos) << error.what();
    }
  }
  EXPECT_EQ(get_schema_version(*conn), 0);
}

TEST_F(MigrationsTest, FailingScriptLeavesTheStoreAsItWasNamesItselfAndRunsAgainNextTime) {
  write_recording("001_a.sql");
  // The first two statements are valid, so the script has already changed the store when the third
  // fails. Both the table half and the row 002 must be undone.
  write("002_broken.sql", "CREATE TABLE half(x); INSERT INTO applied VALUES('002'); THIS IS NOT SQL;");
  try {
    run_migrations(*conn, scripts);
    FAIL() << "the broken script ran";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("002_broken.sql"), std::string::npos) << error.what();
  }
  // 001 was committed before 002 began, so the failure takes back only the script that failed.
  EXPECT_EQ(get_schema_version(*conn), 1);
  EXPECT_FALSE(conn->query_one("SELECT 1 FROM sqlite_master WHERE name = 'half'"));
  EXPECT_EQ(applied(), std::vector<std::string>{"001_a.sql"});
  EXPECT_EQ(ledger(), std::vector<std::string>{"001_a.sql"});
  EXPECT_FALSE(conn->in_transaction());

  // Since the failed script was not recorded, the repaired one under the same name is still due.
  write("002_broken.sql", "CREATE TABLE half(x);");
  run_migrations(*conn, scripts);
  EXPECT_EQ(get_schema_version(*conn), 2);
  EXPECT_TRUE(conn->query_one("SELECT 1 FROM sqlite_master WHERE name = 'half'"));
}

// A store from before the ledger: its user_version says which scripts it has seen.
TEST_F(MigrationsTest, StoreAtTodaysVersionIsTakenOverWithNothingRunAgain) {
  for (const char* name : {"001_a.sql", "002_b.sql", "005_c.sql"}) write_recording(name);
  set_schema_version(*conn, 5);
  run_migrations(*conn, scripts);
  // All three numbers are at or below 5, so the scripts are entered in the ledger without being
  // run.
  EXPECT_TRUE(applied().empty());
  EXPECT_EQ(ledger(), (std::vector<std::string>{"001_a.sql", "002_b.sql", "005_c.sql"}));
  EXPECT_EQ(get_schema_version(*conn), 5);

  write_recording("006_d.sql");
  run_migrations(*conn, scripts);
  EXPECT_EQ(applied(), std::vector<std::string>{"006_d.sql"});
}

TEST_F(MigrationsTest, ScriptArrivingBelowTheHighestAppliedRunsOnce) {
  write_recording("001_a.sql");
  write_recording("003_c.sql");
  run_migrations(*conn, scripts);
  // With version 3 stored, the number alone would rule out 002; only the missing ledger entry
  // shows that it is still due. The second run after it checks that it is not repeated.
  write_recording("002_b.sql");
  run_migrations(*conn, scripts);
  run_migrations(*conn, scripts);
  EXPECT_EQ(applied(), (std::vector<std::string>{"001_a.sql", "003_c.sql", "002_b.sql"}));
  EXPECT_EQ(get_schema_version(*conn), 3);
}

TEST_F(MigrationsTest, AnAddedColumnIsKeptWhenTheScriptRunsAgain) {
  // The ALTER follows a comment, and the trigger body has semicolons of its own, so the script
  // cannot simply be cut at each semicolon. On the second run the CREATEs do nothing and the ALTER
  // meets a column that already exists.
  write("001_t.sql", "CREATE TABLE IF NOT EXISTS t(a);\n-- a later column\nALTER TABLE t ADD COLUMN b DEFAULT 'x';"
                     " CREATE TRIGGER IF NOT EXISTS t_ins AFTER INSERT ON t BEGIN UPDATE t SET b = 'y'; END;");
  run_migrations(*conn, scripts);
  conn->execute("INSERT INTO t (a) VALUES (1)");
  forget_applied_migrations(*conn);
  run_migrations(*conn, scripts);
  // The trigger had set b to y. Getting x, the default, would mean that the column had been made
  // anew and its data lost.
  EXPECT_EQ(conn->query_one("SELECT b FROM t")->operator[]("b"), Value("y"));

  // Only an ALTER TABLE is forgiven a duplicate column.
  write("002_dup.sql", "CREATE TABLE u(a, a);");
  EXPECT_THROW(run_migrations(*conn, scripts), std::exception);
  EXPECT_EQ(get_schema_version(*conn), 1);
}

TEST(ShippedMigrations, SettingsScriptSeedsItsKeysAndRunsAgainCleanly) {
  test::TempDir dir;
  auto conn = open_connection(dir / "t.db");
  const std::filesystem::path shipped = test::shipped_migrations();
  run_migrations(*conn, shipped);
  // Changes a seeded value, so that a second seeding which overwrote existing keys would be
  // noticed.
  conn->execute("UPDATE settings SET value = 'true' WHERE key = 'lock_enabled'");
  // A rebuilt database forgets what ran and runs every script again over its tables.
  forget_applied_migrations(*conn);
  run_migrations(*conn, shipped);
  EXPECT_EQ(conn->query_one("SELECT value FROM settings WHERE key = 'lock_enabled'")->operator[]("value"), Value("true"));
  // The seeded value is the four-letter text null, not an SQL NULL.
  EXPECT_EQ(conn->query_one("SELECT value FROM settings WHERE key = 'lock_password_hash'")->operator[]("value"), Value("null"));
  EXPECT_TRUE(conn->query_one("SELECT 1 FROM settings WHERE key = 'person_interactions_populated' AND value = 'false'"));
  const auto stamp = conn->query_one("SELECT updated_at FROM settings WHERE key = 'display_name'")->operator[]("updated_at");
  // Compares the length alone, 19 characters, because the time itself differs from run to run.
  EXPECT_EQ(stamp.as_text().size(), std::string("YYYY-MM-DD HH:MM:SS").size());
}

}  // namespace
}  // namespace zoral::database
