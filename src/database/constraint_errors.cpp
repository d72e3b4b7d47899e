// Classification of constraint errors raised through SQLiteCpp.
#include "database/constraint_errors.hpp"

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

namespace zoral::database {

bool is_unique_violation(const std::exception& error) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
  return sqlite_error && sqlite_error->getExtendedErrorCode() == SQLITE_CONSTRAINT_UNIQUE;
}

}  // namespace zoral::database
