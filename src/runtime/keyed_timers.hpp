// Keyed one-shot attempts, the mechanism of the retry services and of the push buffer's timers:
// at most one attempt waits per key, behind a timer of the clock; once due it leaves the table
// and runs on the timers' own workers, never beside another attempt of the same key. A service
// keeps only its policy (the delays, the limits, what an attempt does). Touches nothing but its
// clock and its workers.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/thread_pool.hpp"
#include "runtime/timer_clock.hpp"

namespace zoral::runtime {

class KeyedTimers {
 public:
  using Attempt = std::function<void()>;
  using Delay = std::chrono::milliseconds;

  // What scheduling a key whose attempt already waits does.
  enum class IfWaiting {
    keep,            // the waiting attempt stays as it is; the new one is dropped
    replace,         // the new attempt replaces it, after the new delay
    defer,           // the waiting attempt stays, due at the later of the two times
    defer_replaced,  // the new attempt replaces it, due at the later of the two times
  };

  // What schedule() did.
  enum class Scheduled {
    yes,
    kept_waiting,  // `keep` found an attempt waiting
    stopped,       // stopped, not started yet, or the clock starts no timer yet: nothing was scheduled
  };

  // At most `workers` attempts run at once. An empty clock: the loop clock of start().
  explicit KeyedTimers(std::size_t workers, std::shared_ptr<TimerClock> clock = nullptr);
  // Stops, then waits for the attempts still running, so an attempt may use everything its owner
  // declares before its KeyedTimers. Never destroy it from one of its own attempts.
  ~KeyedTimers();
  KeyedTimers(const KeyedTimers&) = delete;
  KeyedTimers& operator=(const KeyedTimers&) = delete;

  // Timers run on `loop` from now on, and schedule() takes attempts.
  void start(asio::io_context& loop);
  // schedule() takes attempts from now on, their timers on the clock as it stands: a clock that
  // needs no loop, or one attached elsewhere. Until a loop clock has its loop, schedule() answers
  // `stopped` and leaves the table as it was.
  void start();
  // Drops every waiting attempt with its timer (so call it while the loop lives) and answers
  // their keys; no attempt starts after it; attempts running end on their own. Idempotent.
  std::vector<std::string> stop() noexcept;
  bool running() const;

  // From any thread: `attempt` under `key` after `delay`. With a `deadline`, the key's attempt
  // comes due no later than `deadline` after its key began waiting (the schedule that found no
  // attempt waiting under it), however often it is replaced or deferred since: a debounce with a
  // cap. An attempt whose deadline has passed comes due at once.
  Scheduled schedule(const std::string& key, Delay delay, Attempt attempt, IfWaiting if_waiting,
                     std::optional<Delay> deadline = std::nullopt);
  // Drops the key's waiting attempt; false when none waited.
  bool cancel(const std::string& key);
  // Drops every waiting attempt whose key `matches` and answers their keys.
  std::vector<std::string> cancel_where(const std::function<bool(const std::string&)>& matches);
  // Runs `task` on the workers (a sweep, say) unless stopped; false when stopped.
  bool post(std::function<void()> task);

  // The delay the key's waiting attempt was given, if one waits.
  std::optional<Delay> waiting_delay(const std::string& key) const;
  // Every waiting attempt's key with the delay it was given.
  std::map<std::string, Delay> waiting() const;
  std::size_t waiting_count() const;
  // Attempts handed to the workers that have not ended. None active and none due: nothing more
  // happens until the clock reaches the next waiting attempt.
  std::size_t active_count() const;
  // True while the key's attempt waits, waits for a worker or runs.
  bool holds(const std::string& key) const;
  // Blocks until no attempt is active (active_count() is 0): every attempt whose timer has fired
  // has ended. Never call it from an attempt, which would wait for itself.
  void wait_until_none_active() const;

 private:
  struct State;

  const std::shared_ptr<TimerClock> clock_;
  ThreadPool workers_;
  // Timer callbacks reach the table through weak references: one may still run after this ends.
  const std::shared_ptr<State> state_;
};

}  // namespace zoral::runtime
