// Connections to the SQLite database: bound-parameter statements, rows by column name,
// RAII transactions and the one place that applies the connection settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/Database.h>

struct sqlite3;
struct sqlite3_stmt;

#include "database/row.hpp"

namespace zoral::database {

// How long a statement waits for a lock another connection holds before it fails as busy.
inline constexpr int kBusyTimeoutMs = 30000;

// Positional parameters for the "?" placeholders of one statement, in order.
using Params = std::vector<Value>;

// "?, ?, ?" for `count` values (an IN list or a VALUES row).
std::string placeholders(std::size_t count);

class StatementCache;

// The current row of a running statement, read in place: texts and blobs are views into SQLite's
// memory, valid only until the statement steps again. For scans that must not copy every row.
class RowView {
 public:
  explicit RowView(sqlite3_stmt* statement) : statement_(statement) {}
  bool is_null(int column) const;
  // Whether the value is stored as text; as an integer or a real (is_number).
  bool is_text(int column) const;
  bool is_number(int column) const;
  std::int64_t integer(int column) const;
  // An integer value is converted.
  double real(int column) const;
  std::string_view text(int column) const;
  // Empty for NULL and for a zero-length value.
  std::span<const std::uint8_t> blob(int column) const;

 private:
  sqlite3_stmt* statement_;
};

// An open database handle and the statements prepared on it, which must be finalized before
// the handle closes (members are destroyed in reverse order).
struct Handle {
  std::unique_ptr<SQLite::Database> db;
  std::unique_ptr<StatementCache> statements;

  Handle();
  explicit Handle(std::unique_ptr<SQLite::Database> database);
  Handle(Handle&&) noexcept;
  Handle& operator=(Handle&&) noexcept;
  ~Handle();
};

// One SQLite connection. It may move between threads but is used by one thread at a time.
// Outside values always travel as Params, never inside the SQL text. Statements are prepared
// once per connection and kept for the next call with the same SQL text.
class Connection {
 public:
  // read_write creates a missing file; read_write_existing fails on one instead.
  enum class Mode { read_write, read_write_existing, read_only };

  // A plain connection: the system's SQL functions, none of the settings of open_connection.
  explicit Connection(const std::filesystem::path& path, Mode mode = Mode::read_write);
  // A connection from get_connection() goes back to the idle pool when it is clean.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement; answers the rows it changed (meaningful for INSERT, UPDATE, DELETE).
  int execute(std::string_view sql, const Params& params = {});
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  // The first row, or nothing when the query returns none.
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // Hands every row of the query to `visit` in place, without building a Row for it.
  void for_each_row(std::string_view sql, const Params& params, const std::function<void(const RowView&)>& visit);
  // Runs a script of several statements; scripts take no parameters.
  void exec_script(std::string_view sql);

  int changes() const;
  std::int64_t last_insert_rowid() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // Runs `action` once the open transaction commits through Transaction (at once when none is
  // open); a rollback of the outermost Transaction, or closing the connection, drops it.
  // Actions never fail the commit: what they throw is logged.
  void after_commit(std::function<void()> action);
  // The database file this connection has open.
  std::string filename() const { return handle_.db->getFilename(); }

  // The underlying handle: for the database layer itself, tests and benchmarks.
  SQLite::Database& raw() { return *handle_.db; }

 private:
  friend class ConnectionPool;
  using GiveBack = std::function<void(Handle)>;
  Connection(Handle handle, GiveBack give_back);

  friend class Transaction;
  void run_after_commit();

  Handle handle_;
  std::vector<std::function<void()>> after_commit_;
  // Set on connections lent by get_connection(): hands the handle back to the pool.
  GiveBack give_back_;
};

// The system's SQL functions, which every Connection has, on a handle opened outside one:
// lower_unicode(text), which lower-cases every code point (SQLite's LOWER folds A-Z only), and the
// stored-time readers stored_instant(text, rule) and stored_local_date(text, rule) of
// utils/stored_time. The schema's indexes call stored_instant, so every handle that writes or
// checks their tables needs them.
void register_sql_functions(sqlite3* db);

// Opens `path` with the settings every connection of the system uses:
// foreign keys on, WAL journal, trusted schema on, 30 s busy timeout.
std::unique_ptr<Connection> open_connection(const std::filesystem::path& path,
                                            Connection::Mode mode = Connection::Mode::read_write);

// A connection to the system's database file (a new one creates the data folders first). Connections are
// lent from a small idle pool, so a request does not pay for reading the schema and warming the
// page cache again; every borrower gets one with no open transaction and the settings above.
std::unique_ptr<Connection> get_connection();
// Gives the query planner statistics on the tables this connection's queries used (PRAGMA
// optimize, which analyses only tables that lack statistics or have grown well past them).
// Cheap when nothing changed: for shut-down and the end of a large import.
void refresh_planner_statistics(Connection& connection);

// Whether idle connections refresh the planner statistics (refresh_planner_statistics) as they close.
enum class Statistics { keep, refresh };

// Closes the pool's idle connections (at shut-down: the last close folds the WAL into the file).
void close_idle_connections(Statistics statistics = Statistics::keep);

using ConnectionFactory = std::function<std::unique_ptr<Connection>()>;

// One read snapshot for a run of read statements (BEGIN ... COMMIT). Inside it the statements
// also end without taking SQLite's process-wide unlock-notify mutex, which every statement of a
// connection in autocommit mode takes as it finishes: with many concurrent searches, each of
// them running hundreds of statements inside the full-text module, that mutex serialises them.
// Opened while a transaction is open on the connection, it does nothing. Not for writes: a
// write inside would have to upgrade the read lock and may fail as busy.
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& connection);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& connection_;
  bool opened_;
};

// A write transaction: BEGIN IMMEDIATE takes the write lock up front, so a writer waits in the
// busy timeout at its start instead of failing half-way. Rolls back unless commit() was called.
// Opened while another transaction is open on the connection, it becomes a savepoint inside it.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  void commit();

 private:
  Connection& connection_;
  bool nested_;
  bool finished_ = false;
};

}  // namespace zoral::database
