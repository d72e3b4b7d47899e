// Classification of the failures raised through SQLiteCpp: those a later attempt may not meet,
// and those of the statement itself.
#include "database/transient_errors.hpp"

#include <new>

#include <sqlite3.h>

#include <SQLiteCpp/Exception.h>

namespace zoral::database {

bool is_transient_failure(const std::exception& error) {
  if (dynamic_cast<const std::bad_alloc*>(&error)) return true;
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
  if (!sqlite_error) return false;
  switch (sqlite_error->getErrorCode() & 0xff) {  // the primary code of an extended one
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
      return true;
    default:
      return false;
  }
}

bool is_statement_error(const std::exception& error) {
  const auto* sqlite_error = dynamic_cast<const SQLite::Exception*>(&error);
  return sqlite_error && (sqlite_error->getErrorCode() & 0xff) == SQLITE_ERROR;
}

}  // namespace zoral::database
