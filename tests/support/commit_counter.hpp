// Counts commits: of one connection while it lives (the check that a change and its index rows
// reach the disk together), or of every connection a service opens through a factory.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <memory>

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

// Wraps a connection factory: every connection it opens counts its commits into one total. Must
// outlive every connection it made.
class CommitCountingFactory {
 public:
  explicit CommitCountingFactory(database::ConnectionFactory open) : open_(std::move(open)) {}
  CommitCountingFactory(const CommitCountingFactory&) = delete;
  CommitCountingFactory& operator=(const CommitCountingFactory&) = delete;

  database::ConnectionFactory factory() {
    return [this] {
      auto connection = open_();
      sqlite3_commit_hook(connection->raw().getHandle(), &CommitCountingFactory::count, &commits_);
      return connection;
    };
  }
  int commits() const { return commits_; }

 private:
  static int count(void* commits) {
    ++*static_cast<std::atomic<int>*>(commits);
    return 0;  // let it commit
  }

  database::ConnectionFactory open_;
  std::atomic<int> commits_ = 0;
};

}  // namespace zoral::test
