// A timer clock moved by hand, for tests of services whose timers run on an injected clock:
// nothing fires until the test moves time, so "nothing else happened" needs no waiting.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/timer_clock.hpp"

namespace zoral::test {

// Time moved by hand: timers fire, in due order, on the thread that moves it.
class ManualClock final : public runtime::TimerClock {
 public:
  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  std::unique_ptr<Timer> start_timer(time_point due, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    auto state = std::make_shared<State>();
    state->due = due;
    state->fire = std::move(fire);
    timers_.push_back(state);
    return std::make_unique<Handle>(state);
  }

  void attach(asio::io_context&) override {}

  // Seconds since the clock's start.
  double seconds() { return std::chrono::duration<double>(now() - time_point()).count(); }

  // Moves time on to `seconds` since the start, firing every timer due by then.
  void advance_to(double seconds) {
    const auto target = time_point() + std::chrono::duration_cast<time_point::duration>(
                                           std::chrono::duration<double>(seconds));
    while (auto timer = next_due(target)) {
      {
        std::lock_guard lock(mutex_);
        now_ = std::max(now_, timer->due);
      }
      timer->fire();
    }
    std::lock_guard lock(mutex_);
    now_ = std::max(now_, target);
  }

  std::size_t live_timers() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(timers_.begin(), timers_.end(), [](const auto& timer) {
      return !timer->cancelled && !timer->fired;
    }));
  }

 private:
  struct State {
    time_point due;
    std::function<void()> fire;
    std::atomic<bool> cancelled = false;  // set by the handle's owner, on any thread
    bool fired = false;
  };
  struct Handle final : Timer {
    explicit Handle(std::shared_ptr<State> state) : state(std::move(state)) {}
    ~Handle() override { state->cancelled = true; }
    std::shared_ptr<State> state;
  };

  std::shared_ptr<State> next_due(time_point target) {
    std::lock_guard lock(mutex_);
    std::erase_if(timers_, [](const auto& timer) { return timer->cancelled || timer->fired; });
    auto earliest = std::min_element(timers_.begin(), timers_.end(),
                                     [](const auto& a, const auto& b) { return a->due < b->due; });
    if (earliest == timers_.end() || (*earliest)->due > target) return nullptr;
    (*earliest)->fired = true;
    return *earliest;
  }

  std::mutex mutex_;
  time_point now_;
  std::vector<std::shared_ptr<State>> timers_;
};

}  // namespace zoral::test
