// Classification of SQLite errors raised through SQLiteCpp.
#include "database/schema_errors.hpp"

#include <sqlite3.h>

#include <string_view>

#include <SQLiteCpp/Exception.h>

namespace zoral::database {

bool is_missing_schema_error(const std::exception& error) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
  if (!sqlite_error || sqlite_error->getErrorCode() != SQLITE_ERROR) return false;
  const std::string_view message = sqlite_error->what();
  return message.starts_with("no such table") || message.starts_with("no such column");
}

}  // namespace zoral::database
