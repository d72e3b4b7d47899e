// Classification of SQLite errors raised through SQLiteCpp, and the one test of a table's presence.
#include "database/schema_errors.hpp"

#include <sqlite3.h>

#include <string_view>

#include <SQLiteCpp/Exception.h>

#include "database/connection.hpp"

namespace zoral::database {

bool is_missing_schema_error(const std::exception& error) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
  if (!sqlite_error || sqlite_error->getErrorCode() != SQLITE_ERROR) return false;
  const std::string_view message = sqlite_error->what();
  return message.starts_with("no such table") || message.starts_with("no such column");
}

bool has_table(Connection& connection, std::string_view table) {
  return unless_schema_missing(false, [&] {
    connection.query("SELECT 1 FROM " + std::string(table) + " LIMIT 0");
    return true;
  });
}

}  // namespace zoral::database
