// Counts the commits of one connection while it lives: the check that a change and its index
// rows reach the disk together.
#pragma once

#include <sqlite3.h>

#include "database/connection.hpp"

namespace zoral::test {

class CommitCounter {
 public:
  explicit CommitCounter(database::Connection& connection) : handle_(connection.raw().getHandle()) {
    sqlite3_commit_hook(handle_, &CommitCounter::count, &commits_);
  }
  ~CommitCounter() { sqlite3_commit_hook(handle_, nullptr, nullptr); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;

  int commits() const { return commits_; }

 private:
  static int count(void* commits) {
    ++*static_cast<int*>(commits);
    return 0;  // let it commit
  }

  sqlite3* handle_;
  int commits_ = 0;
};

}  // namespace zoral::test
