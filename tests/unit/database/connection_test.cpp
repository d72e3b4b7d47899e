// Connection settings, row mapping, bound values and transactions.
// Works on databases in temporary folders, including the test process's data folder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

#include <thread>
#include <vector>

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/schema_errors.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace zoral::database {
namespace {

// Checks the connection layer by running real SQL on a SQLite file and reading the outcome back. A
// ConnectionTest works on t.db in a temporary folder of its own; where locks, snapshots or the WAL
// matter, the test opens a second connection on that file and looks from there. The transaction
// tests lean on scope: a guard that goes away without commit() must undo its work.
// PooledConnectionTest borrows through get_connection() instead, so its tests share the process's
// data folder and SetUp has to start from a deleted database.
class ConnectionTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Must stay below dir: members are built in order and destroyed in reverse, so the folder exists
  // before the file is opened and the connection closes before the folder object goes.
  std::unique_ptr<Connection> conn = open_connection(dir / "t.db");

  // The table name is joined into the SQL because SQLite cannot bind an identifier, so pass fixed
  // names only. It reads through conn and therefore sees conn's own open transaction.
  std::int64_t count(const char* table) {
    return conn->query_one(std::string("SELECT count(*) AS n FROM ") + table)->operator[]("n").as_int();
  }
};

TEST_F(ConnectionTest, EveryConnectionGetsTheSystemSettings) {
  EXPECT_EQ(conn->query_one("PRAGMA foreign_keys")->begin()->second, Value(1));
  EXPECT_EQ(conn->query_one("PRAGMA journal_mode")->begin()->second, Value("wal"));
  EXPECT_EQ(conn->query_one("PRAGMA trusted_schema")->begin()->second, Value(1));
  // In milliseconds: a blocked statement waits up to 30 seconds, which is why the lock tests below
  // set the timeout to 0.
  EXPECT_EQ(conn->query_one("PRAGMA busy_timeout")->begin()->second, Value(30000));
}

TEST_F(ConnectionTest, GetConnectionRecreatesAMissingDataFolder) {
  // With the whole folder gone, get_connection() has to make the folder, the database file and the
  // images folder again.
  std::filesystem::remove_all(config::data_dir());
  auto system = get_connection();
  EXPECT_TRUE(std::filesystem::exists(config::db_path()));
  EXPECT_TRUE(std::filesystem::is_directory(config::images_dir()));
}

TEST_F(ConnectionTest, ValuesKeepTheirStorageClass) {
  conn->execute("CREATE TABLE v(x)");
  // The column x has no declared type, so SQLite converts nothing on insert. The empty optional at
  // the end must arrive as NULL, just like the nullptr.
  const Params values = {nullptr, 42, 2.5, "text", Blob{0, 1, 255}, std::optional<std::string>()};
  for (const auto& value : values) conn->execute("INSERT INTO v VALUES(?)", {value});
  const auto rows = conn->query("SELECT x FROM v ORDER BY rowid");
  ASSERT_EQ(rows.size(), values.size());
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i]["x"], values[i]) << i;
  EXPECT_TRUE(rows[3]["x"].is_text());
  EXPECT_TRUE(rows[4]["x"].is_blob());
}

TEST_F(ConnectionTest, BoundTextIsNeverSql) {
  conn->execute("CREATE TABLE t(name)");
  // Joined into the SQL, this text would close the literal and drop the table. Bound, it is stored
  // as it stands, and the SELECT can still find the table.
  conn->execute("INSERT INTO t VALUES(?)", {"x'); DROP TABLE t; --"});
  EXPECT_EQ(conn->query_one("SELECT name FROM t")->operator[]("name").as_text(), "x'); DROP TABLE t; --");
}

TEST_F(ConnectionTest, DuplicateColumnNamesKeepTheLaterValueInFirstPlace) {
  // The second a overwrites 1 with 3 but keeps the first position, so the row reads a = 3, b = 2.
  const auto row = conn->query_one("SELECT 1 AS a, 2 AS b, 3 AS a");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->size(), 2u);
  EXPECT_EQ((*row)["a"], Value(3));
  EXPECT_EQ(row->begin()->first, "a");
  // An unknown column name throws instead of reading as NULL, so a misspelt name cannot pass for
  // an empty value.
  EXPECT_THROW((void)(*row)["missing"], std::out_of_range);
}

// The rows of one result share their list of column names: a column added to one row, or a value
// changed in a copy, stays in that row.
TEST_F(ConnectionTest, RowsOfOneResultStayApartWhenOneChanges) {
  auto rows = conn->query("SELECT 1 AS a, 'x' AS b UNION ALL SELECT 2, 'y'");
  ASSERT_EQ(rows.size(), 2u);
  // set() with a new name appends a column, and with a known name replaces the value; the two
  // calls here cover one case each.
  rows[0].set("c", 3);
  Row copy = rows[1];
  copy.set("a", 9);
  EXPECT_EQ(rows[0].size(), 3u);
  EXPECT_EQ(rows[0]["c"], Value(3));
  EXPECT_EQ(rows[1].size(), 2u);
  EXPECT_FALSE(rows[1].contains("c"));
  EXPECT_EQ(rows[1]["a"], Value(2));
  std::vector<std::string> names;
  for (const auto& [name, value] : rows[0]) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(ConnectionTest, ExecuteReportsChangesAndRowid) {
  conn->exec_script("CREATE TABLE t(id INTEGER PRIMARY KEY, x); INSERT INTO t(x) VALUES (1), (2)");
  // Both rows match, so the answer is 2, and x becomes 2 and 3. The next insert gets id 3, and no
  // row has x = 100, so query_one() answers with nothing.
  EXPECT_EQ(conn->execute("UPDATE t SET x = x + 1"), 2);
  conn->execute("INSERT INTO t(x) VALUES(?)", {9});
  EXPECT_EQ(conn->last_insert_rowid(), 3);
  EXPECT_FALSE(conn->query_one("SELECT * FROM t WHERE x = ?", {100}));
}

TEST_F(ConnectionTest, TransactionCommitsOrRollsBack) {
  conn->execute("CREATE TABLE t(x)");
  {
    Transaction tx(*conn);
    conn->execute("INSERT INTO t VALUES(1)");
    tx.commit();
  }
  try {
    // The throw leaves this scope before any commit, so the guard's destructor has to undo row 2;
    // only row 1 is counted below.
    Transaction tx(*conn);
    conn->execute("INSERT INTO t VALUES(2)");
    throw std::runtime_error("fails half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count("t"), 1);
  EXPECT_FALSE(conn->in_transaction());
}

// A write that finds the store full: SQLite has already rolled the whole transaction back, and
// rolling it back again failed on every such write ("cannot rollback - no transaction is active").
TEST_F(ConnectionTest, AWriteThatFindsTheStoreFullIsRolledBackOnce) {
  conn->execute("CREATE TABLE t(x)");
  const auto pages = conn->query_one("PRAGMA page_count")->begin()->second.as_int();
  // Capping the file at its present page count leaves it no room to grow, so a 64 KiB text cannot
  // be stored.
  conn->query_one("PRAGMA max_page_count = " + std::to_string(pages));
  // Capturing starts before the guard exists, so that anything its destructor logs while the
  // exception unwinds is included.
  test::LogCapture log("zoral.database");
  try {
    Transaction tx(*conn);
    conn->execute("INSERT INTO t VALUES(?)", {std::string(64 * 1024, 'x')});
    tx.commit();
    ADD_FAILURE() << "the store had room";
  } catch (const SQLite::Exception& error) {
    // SQLite's extended result codes keep the primary code in the low eight bits, so the mask
    // matches every variant of SQLITE_FULL.
    EXPECT_EQ(error.getErrorCode() & 0xff, SQLITE_FULL);
  }
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_FALSE(log.contains("Rollback failed")) << log.text();
  Transaction next(*conn);  // and the connection's writers go on
  conn->execute("INSERT INTO t VALUES(1)");
  next.commit();
  EXPECT_EQ(count("t"), 1);
}

TEST_F(ConnectionTest, NestedTransactionRollsBackOnlyItsOwnWork) {
  conn->execute("CREATE TABLE t(x)");
  Transaction outer(*conn);
  conn->execute("INSERT INTO t VALUES(1)");
  {
    // SQLite refuses a BEGIN inside a transaction, so an inner guard needs a way back that leaves
    // the outer work alone. It ends uncommitted here: row 2 goes, row 1 is committed by outer.
    Transaction inner(*conn);
    conn->execute("INSERT INTO t VALUES(2)");
  }
  outer.commit();
  EXPECT_EQ(count("t"), 1);
}

TEST_F(ConnectionTest, ImmediateTransactionTakesTheWriteLockAtOnce) {
  auto other = open_connection(dir / "t.db");
  // Without a wait, the refused begin shows at once instead of after the 30 second timeout.
  other->raw().setBusyTimeout(0);
  Transaction tx(*conn);
  // Nothing has been written on either connection yet. A deferred BEGIN would succeed here and
  // meet the lock only at its first write.
  EXPECT_THROW(Transaction second(*other), SQLite::Exception);
}

// Writers of this process wait for each other's turn; a turn ends with the commit, a rollback
// or a failed begin, so the next writer always gets one.
TEST_F(ConnectionTest, WritersOfOneFileTakeTurnsAndEveryWayOutPassesTheTurnOn) {
  conn->exec_script("CREATE TABLE t(x)");
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([this] {
      // Each thread opens its own connection, so the threads compete for the file and not for one
      // Connection object.
      auto own = open_connection(dir / "t.db");
      for (int i = 0; i < 25; ++i) {
        Transaction tx(*own);
        own->execute("INSERT INTO t VALUES (1)");
        tx.commit();
      }
      // Leaves the thread uncommitted, so the turn is passed on by a rollback. It is declared
      // after own and is therefore destroyed while the connection is still open.
      Transaction rolled_back(*own);
      own->execute("INSERT INTO t VALUES (2)");
    });
  for (auto& writer : writers) writer.join();
  // 4 writers with 25 commits each make 100; the rows holding 2 were rolled back.
  EXPECT_EQ(count("t"), 100);

  // Another process's writer (a bare BEGIN takes no turn) makes a begin fail.
  auto other_process = open_connection(dir / "t.db");
  other_process->exec_script("BEGIN IMMEDIATE");
  auto impatient = open_connection(dir / "t.db");
  impatient->raw().setBusyTimeout(0);
  // The refused begin and the one after it run on different threads, so a turn kept by the first
  // would block the second.
  std::thread([&] { EXPECT_THROW(Transaction refused(*impatient), SQLite::Exception); }).join();
  other_process->exec_script("ROLLBACK");
  std::thread([&] {
    Transaction after_the_failed_begin(*conn);
    after_the_failed_begin.commit();
  }).join();
}

// A connection keeps its statements prepared between calls; each call must still behave as
// if its statement were new.
TEST_F(ConnectionTest, AKeptStatementHoldsNoReadSnapshotBetweenCalls) {
  conn->exec_script("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  // The same text is used for both calls, so that the second can meet the statement kept from the
  // first.
  const char* count_sql = "SELECT count(*) AS n FROM t";
  EXPECT_EQ(conn->query_one(count_sql)->operator[]("n"), Value(1));
  auto other = open_connection(dir / "t.db");
  other->execute("INSERT INTO t VALUES(2)");
  // A snapshot still held by `conn` would keep the WAL from being folded back completely.
  const auto checkpoint = other->query_one("PRAGMA wal_checkpoint(TRUNCATE)");
  // The first column of the checkpoint's answer is its busy flag: 0 means that no reader or writer
  // stood in the way.
  EXPECT_EQ(checkpoint->begin()->second, Value(0));
  EXPECT_EQ(conn->query_one(count_sql)->operator[]("n"), Value(2));
}

TEST_F(ConnectionTest, AKeptStatementStartsEachCallWithFreshBindings) {
  const char* sql = "SELECT ?1 AS a, ?2 AS b";
  EXPECT_EQ(conn->query_one(sql, {1, 2})->operator[]("b"), Value(2));
  // ?2 gets no value in this call, and SQLite reads an unbound parameter as NULL. A binding left
  // from the call before would show as 2.
  EXPECT_TRUE(conn->query_one(sql, {1})->operator[]("b").is_null());
  // The statement has no third parameter, so the call fails after values may already have been
  // bound; the next line checks that none of them linger.
  EXPECT_THROW(conn->query_one(sql, {1, 2, 3}), SQLite::Exception);
  EXPECT_TRUE(conn->query_one(sql, {5})->operator[]("b").is_null());
}

TEST_F(ConnectionTest, AKeptStatementFollowsSchemaChangesAndFailures) {
  conn->exec_script("CREATE TABLE t(x UNIQUE)");
  const char* insert = "INSERT INTO t VALUES(?)";
  conn->execute(insert, {1});
  // The failed insert must leave the kept statement ready for use, as the next call runs the same
  // text with 2.
  EXPECT_THROW(conn->execute(insert, {1}), SQLite::Exception);
  EXPECT_EQ(conn->execute(insert, {2}), 1);
  // size() counts columns here. After the ALTER the same SELECT * has to be compiled anew, or y
  // would be missing from the row.
  EXPECT_EQ(conn->query_one("SELECT * FROM t")->size(), 1u);
  conn->exec_script("ALTER TABLE t ADD COLUMN y DEFAULT 'new'");
  EXPECT_EQ(conn->query_one("SELECT * FROM t")->operator[]("y"), Value("new"));
  // Blank text compiles to no statement at all, and is reported as a bad argument rather than as
  // an SQLite error.
  EXPECT_THROW(conn->execute("   "), std::invalid_argument);
}

// has_table and ReadTransaction run kept statements too.
TEST_F(ConnectionTest, HasTableFollowsTablesThatAnotherConnectionCreatesAndDrops) {
  conn->exec_script("CREATE TABLE kept(x)");
  EXPECT_TRUE(has_table(*conn, "kept"));
  // Asked before the table exists, so the same question must later change its answer from no to
  // yes.
  EXPECT_FALSE(has_table(*conn, "later"));
  auto other = open_connection(dir / "t.db");
  other->exec_script("CREATE TABLE later(x); DROP TABLE kept");
  EXPECT_TRUE(has_table(*conn, "later"));
  EXPECT_FALSE(has_table(*conn, "kept"));
}

TEST_F(ConnectionTest, AReadTransactionReadsOneSnapshotAndLetsItGo) {
  conn->exec_script("CREATE TABLE t(x); INSERT INTO t VALUES(1)");
  auto other = open_connection(dir / "t.db");
  // The table starts with one row and each round adds one, so the count at the start equals the
  // round number. The second round also proves that the snapshot of the first was let go.
  for (std::int64_t round = 1; round <= 2; ++round) {
    {
      const ReadTransaction snapshot(*conn);
      EXPECT_EQ(count("t"), round);
      other->execute("INSERT INTO t VALUES(2)");
      EXPECT_EQ(count("t"), round);
    }
    EXPECT_FALSE(conn->in_transaction());
    const auto checkpoint = other->query_one("PRAGMA wal_checkpoint(TRUNCATE)");
    EXPECT_EQ(checkpoint->begin()->second, Value(0));
  }
}

TEST_F(ConnectionTest, MoreStatementsThanAreKeptStillAnswerRightly) {
  // Every i makes a different SQL text. The second round asks for all 200 again, when early ones
  // may have been dropped to make room.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 200; ++i)
      ASSERT_EQ(conn->query_one("SELECT " + std::to_string(i) + " AS n")->operator[]("n"), Value(i));
}

// get_connection() lends connections from an idle pool: what a borrower relies on is that each
// one is clean, on the current database file, and never shared while lent.
class PooledConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    remove_system_database();
    // The borrowed connection goes back at the end of this statement, so the tests start with a
    // connection that has been used before.
    get_connection()->exec_script("CREATE TABLE pooled(x)");
  }

  static void remove_system_database() {
    // The log and shared-memory files belong to the database they were made with, so they go
    // together with it. Removing a file that does not exist is no error.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(config::db_path().string() + suffix);
  }

  static std::int64_t rows_in_pooled() {
    return get_connection()->query_one("SELECT count(*) AS n FROM pooled")->operator[]("n").as_int();
  }
};

TEST_F(PooledConnectionTest, ABorrowerNeverInheritsAnOpenTransaction) {
  // The temporary is handed back at the semicolon with its transaction still open and the write
  // lock held.
  get_connection()->exec_script("BEGIN IMMEDIATE; INSERT INTO pooled VALUES(1)");
  auto next = get_connection();
  EXPECT_FALSE(next->in_transaction());
  // next is still lent, so this count comes through another connection and sees committed rows
  // only.
  EXPECT_EQ(rows_in_pooled(), 0);
  // The abandoned write lock is gone too: another writer gets in at once.
  auto other = open_connection(config::db_path());
  other->raw().setBusyTimeout(0);
  EXPECT_NO_THROW(other->execute("INSERT INTO pooled VALUES(2)"));
}

TEST_F(PooledConnectionTest, AReplacedDatabaseFileIsNeverServedByOldConnections) {
  remove_system_database();
  // Made by open_connection(), past the pool, so a different file now stands at the path that
  // earlier connections opened.
  open_connection(config::db_path())->exec_script("CREATE TABLE replacement(x)");
  auto fresh = get_connection();
  EXPECT_FALSE(fresh->query_one("SELECT 1 FROM sqlite_master WHERE name = 'pooled'"));
  EXPECT_TRUE(fresh->query_one("SELECT 1 FROM sqlite_master WHERE name = 'replacement'"));
}

TEST_F(PooledConnectionTest, ConcurrentBorrowersEachGetTheirOwnConnection) {
  constexpr int kThreads = 16, kWritesEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < kWritesEach; ++i) {
        auto connection = get_connection();
        // Declared after connection, so it ends first: the transaction is over before the
        // connection is handed back. In all, 16 threads with 20 writes each must leave 320 rows.
        Transaction transaction(*connection);
        connection->execute("INSERT INTO pooled VALUES(?)", {i});
        transaction.commit();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(rows_in_pooled(), kThreads * kWritesEach);
}

}  // namespace
}  // namespace zoral::database
