// The process's event loop: one thread running an asio io_context, on which background
// services keep their timers, plus a worker pool for the blocking work they post.
#pragma once

#include <asio/io_context.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "runtime/thread_pool.hpp"

namespace zoral::runtime {

class EventLoop {
 public:
  explicit EventLoop(std::size_t worker_threads = 4);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void start();
  // Cancels nothing by itself: services cancel their own timers in stop(). Then ends the
  // loop thread and joins the workers. Idempotent.
  void stop();

  asio::io_context& context() { return context_; }
  asio::thread_pool& workers() { return workers_; }

  // Runs fn on the loop thread and waits for it; its exception is rethrown here.
  void run_sync(const std::function<void()>& fn);

 private:
  asio::io_context context_;
  ThreadPool workers_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

}  // namespace zoral::runtime
