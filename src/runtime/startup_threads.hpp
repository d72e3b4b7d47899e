// The start-up threads: daemon threads launched once the services run, and the one-shot
// stop signal that the repeating ones wait on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>

#include "runtime/thread_annotations.hpp"

namespace zoral::runtime {

// Thread-safe one-shot event; set once at shut-down.
class StopSignal {
 public:
  void set();
  bool is_set() const;
  // Waits up to `timeout`; true when the signal was set (at once or during the wait).
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  mutable Mutex mutex_;
  mutable std::condition_variable_any changed_;
  bool set_ ZORAL_GUARDED_BY(mutex_) = false;
};

// Starts fn on a detached thread: the process does not wait for it when it exits.
// Whatever fn throws is logged under `name` and swallowed.
void launch_daemon(std::string name, std::function<void()> fn);

// Waits up to `timeout` for every thread launch_daemon started to end (fn returned and its
// captures destroyed); answers how many still run. For a shut-down, once the daemons were told
// to stop: one still holding a database connection would keep the write-ahead log unfolded.
std::size_t wait_for_daemons(std::chrono::milliseconds timeout);

// Gives the calling thread alone the lowest CPU and disk priority, for long background work
// (a check of every page) that must not slow the requests served beside it. Best effort.
void lower_this_thread_priority();

}  // namespace zoral::runtime
