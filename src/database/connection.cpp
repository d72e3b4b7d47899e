// Connection, Transaction and the connection settings of the system's database.
// Touches only the database file it is given (and the data folders through ensure_dirs).
#include "database/connection.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include <SQLiteCpp/Statement.h>

#include "config/config.hpp"
#include "log/log.hpp"

namespace zoral::database {
namespace {

constexpr int BUSY_TIMEOUT_MS = 30000;
// Enough for the usual handful of concurrent requests; a burst beyond it opens and closes extras.
constexpr std::size_t MAX_IDLE_CONNECTIONS = 8;

int open_flags(Connection::Mode mode) {
  return mode == Connection::Mode::read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE;
}

void bind_all(SQLite::Statement& statement, const Params& params) {
  int index = 1;
  for (const Value& param : params) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) statement.bind(index);
          else if constexpr (std::is_same_v<T, std::int64_t>) statement.bind(index, static_cast<int64_t>(v));
          else if constexpr (std::is_same_v<T, double>) statement.bind(index, v);
          else if constexpr (std::is_same_v<T, std::string>) statement.bind(index, v);
          else statement.bind(index, v.data(), static_cast<int>(v.size()));
        },
        param.storage());
    ++index;
  }
}

Value column_value(const SQLite::Column& column) {
  switch (column.getType()) {
    case SQLITE_INTEGER: return Value(static_cast<long long>(column.getInt64()));
    case SQLITE_FLOAT: return Value(column.getDouble());
    case SQLITE_TEXT: return Value(column.getString());
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const std::uint8_t*>(column.getBlob());
      return Value(Blob(bytes, bytes + column.getBytes()));
    }
    default: return Value();
  }
}

Row read_row(SQLite::Statement& statement) {
  Row row;
  for (int i = 0; i < statement.getColumnCount(); ++i) row.set(statement.getColumnName(i), column_value(statement.getColumn(i)));
  return row;
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, Mode mode)
    : db_(std::make_unique<SQLite::Database>(path, open_flags(mode))) {}

Connection::Connection(std::unique_ptr<SQLite::Database> db, GiveBack give_back)
    : db_(std::move(db)), give_back_(std::move(give_back)) {}

Connection::~Connection() {
  if (give_back_) give_back_(std::move(db_));
}

int Connection::execute(std::string_view sql, const Params& params) {
  SQLite::Statement statement(*db_, std::string(sql));
  bind_all(statement, params);
  while (statement.executeStep()) {
  }
  return changes();
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  SQLite::Statement statement(*db_, std::string(sql));
  bind_all(statement, params);
  std::vector<Row> rows;
  while (statement.executeStep()) rows.push_back(read_row(statement));
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  SQLite::Statement statement(*db_, std::string(sql));
  bind_all(statement, params);
  if (!statement.executeStep()) return std::nullopt;
  return read_row(statement);
}

void Connection::exec_script(std::string_view sql) { db_->exec(std::string(sql)); }

int Connection::changes() const { return sqlite3_changes(db_->getHandle()); }

std::int64_t Connection::last_insert_rowid() const { return db_->getLastInsertRowid(); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_->getHandle()) == 0; }

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path) {
  auto connection = std::make_unique<Connection>(path);
  // The busy wait (what PRAGMA busy_timeout sets) comes first: switching to WAL may have to wait for a lock.
  connection->raw().setBusyTimeout(BUSY_TIMEOUT_MS);
  connection->exec_script("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA trusted_schema = ON");
  return connection;
}

// Idle connections of the system's database file, each tagged with the file it was opened on.
// An idle connection keeps its file open, so the file's inode cannot be reused while it waits:
// a database file removed or replaced since (recovery, tests) never gets the old connections.
class ConnectionPool {
 public:
  std::unique_ptr<Connection> lend() {
    const auto path = config::db_path();
    auto file = identify(path);
    auto db = take_idle(file);
    if (!db) {
      // A lent idle connection proves its file, and so the data folder, is still there.
      config::ensure_dirs();
      db = std::move(open_connection(path)->db_);
      file = identify(path);
    }
    return std::unique_ptr<Connection>(new Connection(
        std::move(db), [this, file](std::unique_ptr<SQLite::Database> handle) { take_back(std::move(handle), file); }));
  }

  // Closing the last connection checkpoints the WAL into the database file.
  void close_idle() {
    std::vector<Idle> closing;
    std::lock_guard lock(mutex_);
    closing.swap(idle_);
  }

 private:
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };
  struct Idle {
    std::unique_ptr<SQLite::Database> db;
    FileIdentity file;
  };

  static std::optional<FileIdentity> identify(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
  }

  // Entries of another file are closed (outside the lock): they can never be lent again.
  std::unique_ptr<SQLite::Database> take_idle(const std::optional<FileIdentity>& file) {
    std::vector<Idle> stale;
    std::unique_ptr<SQLite::Database> found;
    std::lock_guard lock(mutex_);
    const auto others =
        std::partition(idle_.begin(), idle_.end(), [&](const Idle& idle) { return file && idle.file == *file; });
    stale.assign(std::make_move_iterator(others), std::make_move_iterator(idle_.end()));
    idle_.erase(others, idle_.end());
    if (!idle_.empty()) {
      found = std::move(idle_.back().db);
      idle_.pop_back();
    }
    return found;
  }

  void take_back(std::unique_ptr<SQLite::Database> db, const std::optional<FileIdentity>& file) {
    if (!file || !is_clean(*db)) return;
    std::lock_guard lock(mutex_);
    if (idle_.size() < MAX_IDLE_CONNECTIONS) idle_.push_back({std::move(db), *file});
  }

  // A borrower that ends with a transaction still open (an exception between BEGIN and the
  // Transaction guard) leaves it rolled back; one that cannot be rolled back is closed.
  static bool is_clean(SQLite::Database& db) {
    if (sqlite3_get_autocommit(db.getHandle()) != 0) return true;
    return sqlite3_exec(db.getHandle(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_get_autocommit(db.getHandle()) != 0;
  }

  std::mutex mutex_;
  std::vector<Idle> idle_;
};

namespace {
ConnectionPool& system_pool() {
  static ConnectionPool pool;
  return pool;
}
}  // namespace

std::unique_ptr<Connection> get_connection() { return system_pool().lend(); }

void close_idle_connections() { system_pool().close_idle(); }

Transaction::Transaction(Connection& connection) : connection_(connection), nested_(connection.in_transaction()) {
  connection_.exec_script(nested_ ? "SAVEPOINT zoral_nested" : "BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
  if (finished_) return;
  try {
    connection_.exec_script(nested_ ? "ROLLBACK TO zoral_nested; RELEASE zoral_nested" : "ROLLBACK");
  } catch (const std::exception& e) {
    // SQLite may already have rolled back on its own (after an I/O or full-disk error).
    log::get("zoral.database")->warn("Rollback failed: {}", e.what());
  }
}

void Transaction::commit() {
  connection_.exec_script(nested_ ? "RELEASE zoral_nested" : "COMMIT");
  finished_ = true;
}

}  // namespace zoral::database
