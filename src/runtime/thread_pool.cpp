// The pool's threads are its own: each one joins asio's pool, which is built without any.
#include "runtime/thread_pool.hpp"

namespace zoral::runtime {

ThreadPool::ThreadPool(std::size_t threads) : asio::thread_pool(0) {
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { attach(); });
  } catch (...) {
    stop();
    join_threads();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  stop();
  join_threads();
}

void ThreadPool::join() {
  if (joined_) return;
  joined_ = true;
  wait();  // gives up the pool's own hold on its work: the threads end once the work is done
  join_threads();
}

void ThreadPool::join_threads() {
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

}  // namespace zoral::runtime
