// Tells the errors of tables and columns that a database does not have (those of subsystems not
// installed yet) from real failures. Pure inspection of an exception; no database access.
#pragma once

#include <exception>

namespace zoral::database {

// True only for "no such table" and "no such column"; busy, locked, I/O and every other error
// are real failures that callers must not swallow.
bool is_missing_schema_error(const std::exception& error);

// Runs `read`; answers `fallback` when it fails only because a table or column is missing.
template <class T, class Read>
T unless_schema_missing(T fallback, Read read) {
  try {
    return read();
  } catch (const std::exception& error) {
    if (!is_missing_schema_error(error)) throw;
    return fallback;
  }
}

// Runs `write`; a missing table or column makes it a no-op.
template <class Write>
void unless_schema_missing(Write write) {
  try {
    write();
  } catch (const std::exception& error) {
    if (!is_missing_schema_error(error)) throw;
  }
}

}  // namespace zoral::database
