// Commits that need not reach the disk at once: background bookkeeping whose loss to a power
// cut costs a repeat, never the user's data (an attempt counter, a graph batch its queue redoes).
#pragma once

#include <cstdint>

#include "database/connection.hpp"

namespace zoral::database {

// While it lives, the connection's commits skip the fsync (synchronous NORMAL under the WAL): a
// crash of the process still loses none of them and the file stays sound; a power cut may lose
// the last ones, until the next checkpoint or the next synced commit of any connection writes
// them down. The connection's own setting comes back at the end of the scope. Made and ended
// outside a transaction (SQLite refuses the change inside one); guards on one connection nest.
class UnsyncedCommits {
 public:
  explicit UnsyncedCommits(Connection& connection);
  ~UnsyncedCommits();
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;

 private:
  Connection& connection_;
  std::int64_t synchronous_;  // the connection's setting before the guard
};

}  // namespace zoral::database
