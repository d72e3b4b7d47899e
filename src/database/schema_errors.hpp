// Tells the errors of tables and columns that a database does not have (those of subsystems not
// installed yet) from real failures, by inspection of the exception alone; and whether a table is there.
#pragma once

#include <exception>
#include <string_view>

namespace zoral::database {

class Connection;

// Whether `table` exists (or a view of that name). Told by preparing a statement on it, which the
// connection's statement cache keeps for the next call: cheaper than reading sqlite_master each
// time. `table` is the caller's fixed SQL, never outside text. Errors other than a missing table
// (busy, locked...) reach the caller.
bool has_table(Connection& connection, std::string_view table);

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
