// How smart search treats a cloud service that stopped answering: once a call to it timed out,
// searches answer from their local path at once for a pause, after which one search at a time
// probes the cloud again (with the operation's own time-out) until one gets an answer.
// Touches nothing but its own state; thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "runtime/thread_annotations.hpp"

namespace zoral::services::search {

class CloudPause {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kDefaultPause{60};

  explicit CloudPause(Clock clock = std::chrono::steady_clock::now, std::chrono::seconds pause = kDefaultPause);

  // How one search treats the cloud: call it as usual, call it as the one probe of a pause that
  // ran out, or leave it alone.
  enum class Road { cloud, probe, local };
  Road choose();
  // The outcome of a call on the road choose() gave: a time-out (re)starts the pause, any other
  // outcome ends it.
  void finish(Road road, bool timed_out);

 private:
  runtime::Mutex mutex_;
  Clock clock_;
  std::chrono::seconds pause_;
  std::optional<std::chrono::steady_clock::time_point> paused_until_ ZORAL_GUARDED_BY(mutex_);
  bool probing_ ZORAL_GUARDED_BY(mutex_) = false;
};

// The pause every smart search of the process shares.
CloudPause& cloud_pause();

}  // namespace zoral::services::search
