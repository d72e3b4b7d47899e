// Connection, Transaction and the connection settings of the system's database.
// Touches only the database file it is given (and the data folders through ensure_dirs).
#include "database/connection.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>

#include "config/config.hpp"
#include "log/log.hpp"

namespace zoral::database {
namespace {

constexpr int BUSY_TIMEOUT_MS = 30000;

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

Connection::Connection(const std::filesystem::path& path, Mode mode) : db_(path, open_flags(mode)) {}

int Connection::execute(std::string_view sql, const Params& params) {
  SQLite::Statement statement(db_, std::string(sql));
  bind_all(statement, params);
  while (statement.executeStep()) {
  }
  return changes();
}

std::vector<Row> Connection::query(std::string_view sql, const Params& params) {
  SQLite::Statement statement(db_, std::string(sql));
  bind_all(statement, params);
  std::vector<Row> rows;
  while (statement.executeStep()) rows.push_back(read_row(statement));
  return rows;
}

std::optional<Row> Connection::query_one(std::string_view sql, const Params& params) {
  SQLite::Statement statement(db_, std::string(sql));
  bind_all(statement, params);
  if (!statement.executeStep()) return std::nullopt;
  return read_row(statement);
}

void Connection::exec_script(std::string_view sql) { db_.exec(std::string(sql)); }

int Connection::changes() const { return sqlite3_changes(db_.getHandle()); }

std::int64_t Connection::last_insert_rowid() const { return db_.getLastInsertRowid(); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_.getHandle()) == 0; }

std::unique_ptr<Connection> open_connection(const std::filesystem::path& path) {
  auto connection = std::make_unique<Connection>(path);
  // The busy wait (what PRAGMA busy_timeout sets) comes first: switching to WAL may have to wait for a lock.
  connection->raw().setBusyTimeout(BUSY_TIMEOUT_MS);
  connection->exec_script("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA trusted_schema = ON");
  return connection;
}

std::unique_ptr<Connection> get_connection() {
  config::ensure_dirs();
  return open_connection(config::db_path());
}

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
