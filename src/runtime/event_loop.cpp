// The event loop thread and its worker pool.
#include "runtime/event_loop.hpp"

#include <asio/post.hpp>
#include <future>

namespace zoral::runtime {

EventLoop::EventLoop(std::size_t worker_threads) : workers_(worker_threads) {}

EventLoop::~EventLoop() { stop(); }

void EventLoop::start() {
  if (thread_.joinable()) return;
  // Without the guard, run() would return as soon as no work was left, ending the thread.
  guard_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(context_.get_executor());
  thread_ = std::thread([this] { context_.run(); });
}

void EventLoop::stop() {
  if (!thread_.joinable()) return;
  guard_.reset();
  context_.stop();
  // Joined before the workers stop, so no loop handler still runs when the pool goes down.
  thread_.join();
  workers_.stop();
  workers_.join();
}

void EventLoop::run_sync(const std::function<void()>& fn) {
  std::promise<void> done;
  // Capturing by reference works because get() blocks below; on the loop thread that wait would
  // never end.
  asio::post(context_, [&] {
    try {
      fn();
      done.set_value();
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  });
  done.get_future().get();
}

}  // namespace zoral::runtime
