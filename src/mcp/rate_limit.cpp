// The sliding window: accepted call times, oldest first, dropped once a full window old.
#include "mcp/rate_limit.hpp"

namespace zoral::mcp {

// Admits a call by dropping expired times from the front of a deque and comparing the number left
// with the maximum, under one mutex.
SlidingWindowLimit::SlidingWindowLimit(std::size_t max_calls, std::chrono::seconds window, Clock clock)
    : max_calls_(max_calls), window_(window), clock_(std::move(clock)) {}

bool SlidingWindowLimit::try_acquire() {
  runtime::MutexLock lock(mutex_);
  // Read under the lock, so times are appended in order and checking only the front is enough to
  // expire them.
  const auto now = clock_();
  while (!accepted_.empty() && now - accepted_.front() >= window_) accepted_.pop_front();
  if (accepted_.size() >= max_calls_) return false;
  accepted_.push_back(now);
  return true;
}

void SlidingWindowLimit::reset(Clock clock) {
  runtime::MutexLock lock(mutex_);
  clock_ = std::move(clock);
  accepted_.clear();
}

SlidingWindowLimit& search_rate_limit() {
  static SlidingWindowLimit limit(MAX_SEARCHES_PER_MINUTE, std::chrono::seconds(60));
  return limit;
}

}  // namespace zoral::mcp
