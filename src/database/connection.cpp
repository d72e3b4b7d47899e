// Connection, Transaction and the connection settings of the system's database.
// Touches only the database file it is given (and the data folders through ensure_dirs).
#include "database/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Exception.h>

#include "config/config.hpp"
#include "database/damage.hpp"
#include "log/log.hpp"
#include "log/repeats.hpp"
#include "runtime/thread_annotations.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"

namespace zoral::database {
namespace {

// One per handler thread of the HTTP server: with fewer, a steady load at its full concurrency
// closes and reopens connections on every round (schema read again, and the first write of each
// new connection syncs the folder). An idle back end closes them all (the app's idle hand-back).
constexpr std::size_t MAX_IDLE_CONNECTIONS = 16;
// Enough for the statements of the busiest routes; texts that vary with a list's length come and go.
constexpr std::size_t MAX_CACHED_STATEMENTS = 48;

// A connection is used by one thread at a time, so SQLite's own per-call locking of it is
// skipped (multi-thread mode): it costs a mutex round trip on every column read.
int open_flags(Connection::Mode mode) {
  switch (mode) {
    case Connection::Mode::read_only: return SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX;
    case Connection::Mode::read_write_existing: return SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX;
    case Connection::Mode::read_write: break;
  }
  return SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX;
}

// Every failure of a statement passes here, so damage met by any request or service is marked.
[[noreturn]] void throw_error(sqlite3* db, int code) {
  mark_if_damage(db, code);
  throw SQLite::Exception(db, code);
}

// Process-wide library settings, which SQLite accepts only before its first connection opens.
// Memory statistics off: with them on, every allocation of every connection takes one global
// mutex, and concurrent searches spend half their time waiting on it.
void configure_library_once() {
  static std::once_flag configured;
  std::call_once(configured, [] {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
      log::get("zoral.database")->warn("SQLite was started before its settings could be applied");
  });
}

// Every connection gets the system's SQL functions: the schema's indexes call them, so even a
// check of the store (PRAGMA integrity_check evaluates every index expression) needs them.
std::unique_ptr<SQLite::Database> open_database(const std::filesystem::path& path, Connection::Mode mode) {
  configure_library_once();
  auto database = std::make_unique<SQLite::Database>(path, open_flags(mode));
  register_sql_functions(database->getHandle());
  return database;
}

void bind_all(sqlite3* db, sqlite3_stmt* statement, const Params& params) {
  int index = 1;
  for (const Value& param : params) {
    const int code = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(statement, index);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(statement, index, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(statement, index, v);
          else if constexpr (std::is_same_v<T, std::string>)
            return sqlite3_bind_text64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          else return sqlite3_bind_blob64(statement, index, v.data(), v.size(), SQLITE_TRANSIENT);
        },
        param.storage());
    if (code != SQLITE_OK) throw_error(db, code);
    ++index;
  }
}

Value column_value(sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(sqlite3_column_int64(statement, column)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(statement, column));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
      return Value(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement, column));
      return Value(Blob(bytes, bytes + sqlite3_column_bytes(statement, column)));
    }
    default: return Value();
  }
}

// The result columns of a statement as its rows hold them: each name once, at the place of its
// first column, a later column of the same name overwriting that value (Row::set's rule). Worked
// out once per query, and its list of names shared by every row the query reads.
class RowLayout {
 public:
  explicit RowLayout(sqlite3_stmt* statement) {
    const int count = sqlite3_column_count(statement);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      const std::string_view name = sqlite3_column_name(statement, i);
      const auto first = std::find(names.begin(), names.end(), name);
      value_of_.push_back(static_cast<std::size_t>(first - names.begin()));
      if (first == names.end()) names.emplace_back(name);
    }
    names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
  }

  Row read(sqlite3_stmt* statement) const {
    std::vector<Value> values(names_->size());
    for (std::size_t column = 0; column < value_of_.size(); ++column)
      values[value_of_[column]] = column_value(statement, static_cast<int>(column));
    return Row(names_, std::move(values));
  }

 private:
  Row::Names names_;                   // distinct, in the order of their first columns
  std::vector<std::size_t> value_of_;  // for each result column, its place among names_
};

}  // namespace

// The prepared statements of one connection by SQL text, least recently used first.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache() {
    for (const auto& entry : entries_) sqlite3_finalize(entry.statement);
  }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  sqlite3_stmt* get(std::string_view sql) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.sql == sql; });
    if (found != entries_.end()) {
      std::rotate(found, found + 1, entries_.end());
      return entries_.back().statement;
    }
    sqlite3_stmt* statement = nullptr;
    const int code = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                        &statement, nullptr);
    if (code != SQLITE_OK) throw_error(db_, code);
    if (!statement) throw std::invalid_argument("No SQL statement in the text");
    if (entries_.size() == MAX_CACHED_STATEMENTS) {
      sqlite3_finalize(entries_.front().statement);
      entries_.erase(entries_.begin());
    }
    entries_.push_back({std::string(sql), statement});
    return statement;
  }

 private:
  struct Entry {
    std::string sql;
    sqlite3_stmt* statement;
  };
  sqlite3* db_;
  std::vector<Entry> entries_;
};

namespace {

// A cached statement in use: bound on creation, reset and unbound when the call is done, so it
// never holds a read snapshot or a parameter's copy past its call.
class RunningStatement {
 public:
  RunningStatement(Handle& handle, std::string_view sql, const Params& params)
      : db_(handle.db->getHandle()), statement_(handle.statements->get(sql)) {
    try {
      bind_all(db_, statement_, params);
    } catch (...) {
      sqlite3_clear_bindings(statement_);
      throw;
    }
  }
  ~RunningStatement() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  RunningStatement(const RunningStatement&) = delete;
  RunningStatement& operator=(const RunningStatement&) = delete;

  // True while a row is there to read.
  bool step() {
    const int code = sqlite3_step(statement_);
    if (code == SQLITE_ROW) return true;
    if (code != SQLITE_DONE) throw_error(db_, code);
    return false;
  }
  RowLayout layout() const { return RowLayout(statement_); }
  Row row(const RowLayout& layout) const { return layout.read(statement_); }
  RowView view() const { return RowView(statement_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

}  // namespace

std::string placeholders(std::size_t count) {
  std::string sql;
  for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "?" : ", ?";
  return sql;
}

Handle::Handle() = default;
Handle::Handle(std::unique_ptr<SQLite::Database> database)
    : db(std::move(database)), statements(std::make_unique<StatementCache>(db->getHandle())) {}
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&& other) noexcept {
  statements.reset();  // finalized while their database is still open
  db = std::move(other.db);
  statements = std::move(other.statements);
  return *this;
}
Handle::~Handle() = default;

Connection::Connection(const std::filesystem::path& path, Mode mode)
    : handle_(open_database(path, mode)) {}

Connection::Connection(Handle handle, GiveBack give_back) : handle_(std::move(handle)), give_back_(std::move(give_back)) {}

Connection::~Connection() {
  if (give_back_) give_back_(std::move(handle_));
}

int Connection::execute(std::string_view sql, const Params& params) {
  RunningStatement statement(handle_, sql, params);
  while (statement.step()) {
  }
  return changes();
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  RunningStatement statement(handle_, sql, params);
  const RowLayout layout = statement.layout();
  std::vector<Row> rows;
  while (statement.step()) rows.push_back(statement.row(layout));
  return rows;
}

void Connection::for_each_row(std::string_view sql, const Params& params,
                              const std::function<void(const RowView&)>& visit) {
  RunningStatement statement(handle_, sql, params);
  while (statement.step()) visit(statement.view());
}

bool RowView::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

bool RowView::is_text(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_TEXT; }

bool RowView::is_number(int column) const {
  const int type = sqlite3_column_type(statement_, column);
  return type == SQLITE_INTEGER || type == SQLITE_FLOAT;
}

std::int64_t RowView::integer(int column) const { return sqlite3_column_int64(statement_, column); }

double RowView::real(int column) const { return sqlite3_column_double(statement_, column); }

std::string_view RowView::text(int column) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))) : std::string_view();
}

std::span<const std::uint8_t> RowView::blob(int column) const {
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, column));
  if (!bytes) return {};
  return {bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column))};
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  RunningStatement statement(handle_, sql, params);
  if (!statement.step()) return std::nullopt;
  return statement.row(statement.layout());
}

void Connection::exec_script(std::string_view sql) {
  try {
    handle_.db->exec(std::string(sql));
  } catch (const SQLite::Exception& e) {
    mark_if_damage(handle_.db->getHandle(), e.getErrorCode());
    throw;
  }
}

int Connection::changes() const { return sqlite3_changes(handle_.db->getHandle()); }

std::int64_t Connection::last_insert_rowid() const { return handle_.db->getLastInsertRowid(); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(handle_.db->getHandle()) == 0; }

void Connection::after_commit(std::function<void()> action) {
  after_commit_.push_back(std::move(action));
  if (!in_transaction()) run_after_commit();
}

void Connection::run_after_commit() {
  auto actions = std::move(after_commit_);
  after_commit_.clear();
  for (const auto& action : actions) {
    try {
      action();
    } catch (const std::exception& e) {
      log::get("zoral.database")->error("After-commit action failed: {}", e.what());
    }
  }
}

namespace {

std::string_view value_text(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

void result_text(sqlite3_context* context, const std::optional<std::string>& text) {
  if (!text) return sqlite3_result_null(context);
  sqlite3_result_text(context, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
}

// lower_unicode(text): the text with every code point lower-cased, for name matches where
// SQLite's LOWER would fold A-Z only ("über" must find "Über"). NULL stays NULL.
void lower_unicode(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  result_text(context, utils::lower_text(value_text(values[0])));
}

// stored_instant(text, rule) and stored_local_date(text, rule): utils/stored_time's reader, so
// SQL reads a stored time as the C++ code does. NULL, or no time, gives NULL; an unknown rule
// is an error.
template <std::optional<std::string> (*Read)(std::string_view, utils::Offsetless)>
void stored_time_function(sqlite3_context* context, int, sqlite3_value** values) {
  const auto rule = utils::parse_offsetless(value_text(values[1]));
  if (!rule) return sqlite3_result_error(context, "unknown stored-time rule", -1);
  if (sqlite3_value_type(values[0]) == SQLITE_NULL) return sqlite3_result_null(context);
  result_text(context, Read(value_text(values[0]), *rule));
}

std::optional<std::string> stored_instant_text(std::string_view text, utils::Offsetless rule) {
  const auto instant = utils::stored_instant(text, rule);
  return instant ? std::optional(utils::instant_sql_text(*instant)) : std::nullopt;
}

void register_function(sqlite3* db, const char* name, int arguments, int flags,
                       void (*function)(sqlite3_context*, int, sqlite3_value**)) {
  const int status = sqlite3_create_function_v2(db, name, arguments, SQLITE_UTF8 | SQLITE_INNOCUOUS | flags, nullptr,
                                                function, nullptr, nullptr, nullptr);
  if (status != SQLITE_OK) throw SQLite::Exception(db, status);
}

}  // namespace

void register_sql_functions(sqlite3* db) {
  register_function(db, "lower_unicode", 1, SQLITE_DETERMINISTIC, lower_unicode);
  // Deterministic for the indexes on the utc rule's instants; the other rules read the zone and
  // never appear in an index.
  register_function(db, "stored_instant", 2, SQLITE_DETERMINISTIC, stored_time_function<stored_instant_text>);
  register_function(db, "stored_local_date", 2, 0, stored_time_function<utils::stored_local_date>);
}

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path, Connection::Mode mode) {
  auto connection = std::make_unique<Connection>(path, mode);
  // The busy wait (what PRAGMA busy_timeout sets) comes first: switching to WAL may have to wait for a lock.
  connection->raw().setBusyTimeout(kBusyTimeoutMs);
  connection->exec_script("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA trusted_schema = ON");
  return connection;
}

// Idle connections of the system's database file, each tagged with the file it was opened on.
// An idle connection keeps its file open, so the file's inode cannot be reused while it waits:
// a database file removed or replaced since (recovery, tests) never gets the old connections.
class ConnectionPool {
 public:
  std::unique_ptr<Connection> lend() {
    const auto& path = config::db_path();
    auto file = identify(path);
    auto handle = take_idle(file);
    if (!handle.db) {
      // A lent idle connection proves its file, and so the data folder, is still there.
      config::ensure_dirs();
      handle = std::move(open_connection(path)->handle_);
      file = identify(path);
    }
    return std::unique_ptr<Connection>(
        new Connection(std::move(handle), [this, file](Handle returned) { take_back(std::move(returned), file); }));
  }

  // Closing the last connection checkpoints the WAL into the database file.
  void close_idle(Statistics statistics) {
    std::vector<Idle> closing;
    {
      runtime::MutexLock lock(mutex_);
      closing.swap(idle_);
    }
    if (statistics == Statistics::keep) return;
    for (auto& idle : closing) {
      Connection connection(std::move(idle.handle), nullptr);
      refresh_planner_statistics(connection);
    }
  }

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Idle {
    Handle handle;
    FileIdentity file;
  };

  static std::optional<FileIdentity> identify(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
  }

  // Entries of another file are closed (outside the lock): they can never be lent again.
  Handle take_idle(const std::optional<FileIdentity>& file) {
    std::vector<Idle> stale;
    Handle found;
    runtime::MutexLock lock(mutex_);
    const auto others =
        std::partition(idle_.begin(), idle_.end(), [&](const Idle& idle) { return file && idle.file == *file; });
    stale.assign(std::make_move_iterator(others), std::make_move_iterator(idle_.end()));
    idle_.erase(others, idle_.end());
    if (!idle_.empty()) {
      found = std::move(idle_.back().handle);
      idle_.pop_back();
    }
    return found;
  }

  void take_back(Handle handle, const std::optional<FileIdentity>& file) {
    if (!file || !is_clean(*handle.db)) return;
    runtime::MutexLock lock(mutex_);
    if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back({std::move(handle), *file});
  }

  // A borrower that ends with a transaction still open (an exception between BEGIN and the
  // Transaction guard) leaves it rolled back; one that cannot be rolled back is closed.
  static bool is_clean(SQLite::Database& db) {
    if (sqlite3_get_autocommit(db.getHandle()) != 0) return true;
    return sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_get_autocommit(db.getHandle()) != 0;
  }

  runtime::Mutex mutex_;
  std::vector<Idle> idle_ ZORAL_GUARDED_BY(mutex_);
};

namespace {
ConnectionPool& system_pool() {
  static ConnectionPool pool;
  return pool;
}
}  // namespace

std::unique_ptr<Connection> get_connection() { return system_pool().lend(); }

void close_idle_connections(Statistics statistics) { system_pool().close_idle(statistics); }

void refresh_planner_statistics(Connection& connection) {
  try {
    // The limit keeps each index's analysis to a sample, so a large table costs milliseconds.
    connection.exec_script("PRAGMA analysis_limit = 400; PRAGMA optimize");
  } catch (const SQLite::Exception& e) {
    log::get("zoral.database")->warn("Planner statistics not refreshed: {}", e.what());
  }
}

// BEGIN and COMMIT run through the connection's statement cache, so the snapshot that every
// search request opens does not parse and prepare them again each time.
ReadTransaction::ReadTransaction(Connection& connection)
    : connection_(connection), opened_(!connection.in_transaction()) {
  if (opened_) connection_.execute("BEGIN");
}

ReadTransaction::~ReadTransaction() {
  if (!opened_ || !connection_.in_transaction()) return;
  try {
    connection_.execute("COMMIT");
  } catch (const std::exception& e) {
    log::get("zoral.database")->warn("Ending a read transaction failed: {}", e.what());
  }
}

// Writers of one database file in this process take turns on one lane before BEGIN IMMEDIATE,
// and the next in line wakes the moment the one before it commits or rolls back: SQLite's busy
// handler would have it sleep in growing steps (up to 100 ms) and poll. Other processes on the
// file still meet SQLite's busy timeout. The lane is a flag under a mutex, not a held mutex: a
// transaction may end on another thread than the one that opened it (an import batch kept
// across a task's steps).
class WriterLane {
 public:
  // Takes the lane for `holder`; false when the calling thread holds it already through another
  // connection (a second write transaction inside its first), which then meets SQLite's own
  // locking, as before. Throws as busy after the busy timeout, as SQLite would.
  bool enter(const Connection* holder) {
    runtime::UniqueLock lock(mutex_);
    if (holder_ && owner_ == std::this_thread::get_id()) return false;
    const auto free = [&]() ZORAL_REQUIRES(mutex_) { return holder_ == nullptr; };
    if (!released_.wait_for(lock, std::chrono::milliseconds(kBusyTimeoutMs), free))
      throw SQLite::Exception("database is locked (waiting for another writer of this process)", SQLITE_BUSY);
    holder_ = holder;
    owner_ = std::this_thread::get_id();
    return true;
  }

  // Gives the lane up when `holder` has it.
  void leave(const Connection* holder) {
    {
      runtime::MutexLock lock(mutex_);
      if (holder_ != holder) return;
      holder_ = nullptr;
      owner_ = {};
    }
    released_.notify_one();
  }

 private:
  runtime::Mutex mutex_;
  std::condition_variable_any released_;
  const Connection* holder_ ZORAL_GUARDED_BY(mutex_) = nullptr;
  std::thread::id owner_ ZORAL_GUARDED_BY(mutex_);
};

namespace {

// The lane of the connection's main database file, for as long as the process lives; nothing
// for a temporary or in-memory database, which no other connection shares.
WriterLane* writer_lane(Connection& connection) {
  const char* file = sqlite3_db_filename(connection.raw().getHandle(), "main");
  if (!file || !*file) return nullptr;
  static runtime::Mutex mutex;
  static std::map<std::string, WriterLane, std::less<>> lanes ZORAL_GUARDED_BY(mutex);
  runtime::MutexLock lock(mutex);
  return &lanes.try_emplace(file).first->second;
}

void leave_writer_lane(Connection& connection) {
  if (WriterLane* lane = writer_lane(connection)) lane->leave(&connection);
}

}  // namespace

Transaction::Transaction(Connection& connection) : connection_(connection), nested_(connection.in_transaction()) {
  if (nested_) {
    connection_.exec_script("SAVEPOINT zoral_nested");
    return;
  }
  if (WriterLane* lane = writer_lane(connection_)) lane->enter(&connection_);
  try {
    connection_.exec_script("BEGIN IMMEDIATE");
  } catch (...) {
    leave_writer_lane(connection_);
    throw;
  }
}

Transaction::~Transaction() {
  if (finished_) return;
  if (!nested_) connection_.after_commit_.clear();
  // After a full disk, an I/O error or running out of memory SQLite may have rolled the whole
  // transaction back on its own: there is nothing left to roll back.
  if (connection_.in_transaction()) {
    try {
      connection_.exec_script(nested_ ? "ROLLBACK TO zoral_nested; RELEASE zoral_nested" : "ROLLBACK");
    } catch (const std::exception& e) {
      static log::RepeatLimiter repeats;
      if (const auto held_back = repeats.admit(e.what()))
        log::get("zoral.database")->warn("Rollback failed: {}{}", e.what(), log::held_back_note(*held_back));
    }
  }
  if (!nested_) leave_writer_lane(connection_);
}

void Transaction::commit() {
  connection_.exec_script(nested_ ? "RELEASE zoral_nested" : "COMMIT");
  finished_ = true;
  if (nested_) return;
  leave_writer_lane(connection_);
  connection_.run_after_commit();
}

}  // namespace zoral::database
