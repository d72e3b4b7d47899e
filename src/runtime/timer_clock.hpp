// The time that background timers run on: now, and one-shot timers that call back at a due
// time. The loop clock runs asio steady timers on the event loop; tests move time by hand.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace zoral::runtime {

class TimerClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // Destroying a timer cancels it; a timer whose callback already began runs to its end. A timer
  // of the loop clock must be destroyed before its event loop is.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~TimerClock() = default;
  virtual time_point now() = 0;
  // Nothing when the timer cannot be started (no event loop yet).
  virtual std::unique_ptr<Timer> start_timer(time_point due, std::function<void()> fire) = 0;
  // The server's event loop, on which the timers then run.
  virtual void attach(asio::io_context& loop) = 0;
};

// asio steady timers on the event loop handed to attach().
std::shared_ptr<TimerClock> make_loop_clock();

}  // namespace zoral::runtime
