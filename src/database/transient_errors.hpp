// Tells a database failure that may pass on its own (busy, locked, disk full, I/O, memory) from
// one that the same write would meet again, and a statement's own error from the store's.
// Pure inspection of an exception.
#pragma once

#include <exception>

namespace zoral::database {

// True for SQLite's busy, locked, full, I/O and out-of-memory failures and for std::bad_alloc.
bool is_transient_failure(const std::exception& error);

// True for SQLite's plain SQL error (SQLITE_ERROR), which the statement met, not the store: a
// malformed full-text expression, a missing table or column. False for a damaged store, a full
// disk, I/O, busy, memory and every failure that is not SQLite's.
bool is_statement_error(const std::exception& error);

}  // namespace zoral::database
