// A sliding-window limit on calls, on a monotonic clock that tests replace, and the process's
// search limit. Memory only: the window starts empty with the process.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "runtime/thread_annotations.hpp"

namespace zoral::mcp {

inline constexpr std::size_t MAX_SEARCHES_PER_MINUTE = 30;

class SlidingWindowLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  SlidingWindowLimit(std::size_t max_calls, std::chrono::seconds window, Clock clock = &std::chrono::steady_clock::now);

  // True, and the call recorded, when fewer than `max_calls` were accepted in the window that
  // ends now; false, recording nothing, otherwise. Atomic, so concurrent callers never overshoot.
  bool try_acquire();
  // Forgets every accepted call and reads the time from `clock` from now on.
  void reset(Clock clock);

 private:
  std::size_t max_calls_;
  std::chrono::seconds window_;
  runtime::Mutex mutex_;
  Clock clock_ ZORAL_GUARDED_BY(mutex_);
  std::deque<std::chrono::steady_clock::time_point> accepted_ ZORAL_GUARDED_BY(mutex_);
};

// MAX_SEARCHES_PER_MINUTE accepted searches per 60 s, shared by every search of the process.
SlidingWindowLimit& search_rate_limit();

}  // namespace zoral::mcp
