// Tells a database failure that may pass on its own (busy, locked, disk full, I/O, memory) from
// one that the same write would meet again. Pure inspection of an exception.
#pragma once

#include <exception>

namespace zoral::database {

// True for SQLite's busy, locked, full, I/O and out-of-memory failures and for std::bad_alloc.
bool is_transient_failure(const std::exception& error);

}  // namespace zoral::database
