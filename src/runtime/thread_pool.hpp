// A pool of threads for blocking work, as asio's, whose construction fails cleanly: asio's own
// constructor, when a thread after the first cannot be created (the system is out of memory or
// threads), waits forever on the threads it has already started. Use it for every pool of more
// than one thread.
#pragma once

#include <asio/thread_pool.hpp>
#include <cstddef>
#include <thread>
#include <vector>

namespace zoral::runtime {

class ThreadPool : public asio::thread_pool {
 public:
  // Throws std::system_error, with no thread left running, when one of `threads` cannot be created.
  explicit ThreadPool(std::size_t threads);
  // Stops (work not begun is dropped) and joins.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Lets the work posted so far finish, then joins the threads; from one thread, the owner's.
  // Call it on this type, not through asio::thread_pool, whose join does not know these threads.
  void join();

 private:
  void join_threads();

  std::vector<std::thread> threads_;
  bool joined_ = false;  // the owner's thread only
};

}  // namespace zoral::runtime
