// Keyed one-shot attempts: the table of waiting attempts under one mutex, a clock timer per
// waiting attempt, and the workers, which an attempt holds no reference to: the destructor joins
// them before anything they use goes.
#include "runtime/keyed_timers.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <condition_variable>
#include <exception>
#include <set>

#include "log/log.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::runtime {
namespace {

auto keyed_timers_logger() { return log::get("zoral.runtime.keyed_timers"); }

void run_guarded(const KeyedTimers::Attempt& attempt) noexcept {
  try {
    attempt();
  } catch (const std::exception& error) {
    keyed_timers_logger()->error("A keyed attempt failed: {}", error.what());
  } catch (...) {
    keyed_timers_logger()->error("A keyed attempt failed");
  }
}

}  // namespace

struct KeyedTimers::State {
  struct Waiting {
    TimerClock::time_point since;  // when the key began waiting: what a deadline counts from
    TimerClock::time_point due;
    Delay delay;
    Attempt attempt;
    std::uint64_t generation = 0;
    std::unique_ptr<TimerClock::Timer> timer;  // empty once due while the key's attempt runs
  };

  State(TimerClock& clock, asio::thread_pool& workers) : clock(clock), workers(workers) {}

  // Starts the timer of `entry`, to be stored under `key`; false when the clock starts none.
  bool arm(const std::weak_ptr<State>& self, const std::string& key, Waiting& entry) ZORAL_REQUIRES(mutex);
  // The key's timer fired: its attempt starts, or waits for the running one.
  void fire(const std::string& key, std::uint64_t generation) ZORAL_REQUIRES(mutex);
  // Posts the key's attempt to the workers.
  void launch(const std::string& key, Attempt attempt) ZORAL_REQUIRES(mutex);
  // On a worker, after the key's attempt ended: starts the one that came due meanwhile.
  void finished(const std::string& key) ZORAL_EXCLUDES(mutex);
  // Whether attempts may start: they may not once stopped, though posted before.
  bool is_running() ZORAL_EXCLUDES(mutex);

  TimerClock& clock;
  asio::thread_pool& workers;  // outlives every use: used while running, or by its own jobs
  Mutex mutex;
  std::condition_variable_any none_active;  // notified when `busy` empties
  bool running ZORAL_GUARDED_BY(mutex) = false;
  std::uint64_t generations ZORAL_GUARDED_BY(mutex) = 0;
  std::map<std::string, Waiting> waiting ZORAL_GUARDED_BY(mutex);
  std::set<std::string> busy ZORAL_GUARDED_BY(mutex);  // keys whose attempt was posted and has not ended
};

bool KeyedTimers::State::arm(const std::weak_ptr<State>& self, const std::string& key, Waiting& entry) {
  entry.generation = ++generations;
  entry.timer = clock.start_timer(entry.due, [self, key, generation = entry.generation] {
    if (auto state = self.lock()) {
      MutexLock lock(state->mutex);
      state->fire(key, generation);
    }
  });
  return entry.timer != nullptr;
}

void KeyedTimers::State::fire(const std::string& key, std::uint64_t generation) {
  const auto found = waiting.find(key);
  if (!running || found == waiting.end() || found->second.generation != generation) return;
  if (busy.contains(key)) {
    found->second.timer.reset();  // started by finished() once the running attempt ends
    return;
  }
  auto attempt = std::move(found->second.attempt);
  waiting.erase(found);
  launch(key, std::move(attempt));
}

void KeyedTimers::State::launch(const std::string& key, Attempt attempt) {
  busy.insert(key);
  asio::post(workers, [this, key, attempt = std::move(attempt)] {
    if (is_running()) run_guarded(attempt);
    finished(key);
  });
}

void KeyedTimers::State::finished(const std::string& key) {
  MutexLock lock(mutex);
  busy.erase(key);
  const auto found = waiting.find(key);
  if (running && found != waiting.end() && !found->second.timer) {
    auto attempt = std::move(found->second.attempt);
    waiting.erase(found);
    launch(key, std::move(attempt));
  }
  if (busy.empty()) none_active.notify_all();
}

bool KeyedTimers::State::is_running() {
  MutexLock lock(mutex);
  return running;
}

KeyedTimers::KeyedTimers(std::size_t workers, std::shared_ptr<TimerClock> clock)
    : clock_(clock ? std::move(clock) : make_loop_clock()),
      workers_(workers),
      state_(std::make_shared<State>(*clock_, workers_)) {}

KeyedTimers::~KeyedTimers() {
  stop();
  workers_.join();
}

void KeyedTimers::start(asio::io_context& loop) {
  clock_->attach(loop);
  start();
}

void KeyedTimers::start() {
  MutexLock lock(state_->mutex);
  state_->running = true;
}

std::vector<std::string> KeyedTimers::stop() noexcept {
  std::map<std::string, State::Waiting> dropped;
  {
    MutexLock lock(state_->mutex);
    state_->running = false;
    dropped.swap(state_->waiting);
  }
  std::vector<std::string> keys;
  for (const auto& [key, waiting] : dropped) keys.push_back(key);
  return keys;
}

bool KeyedTimers::running() const { return state_->is_running(); }

KeyedTimers::Scheduled KeyedTimers::schedule(const std::string& key, Delay delay, Attempt attempt,
                                             IfWaiting if_waiting, std::optional<Delay> deadline) {
  std::unique_ptr<TimerClock::Timer> replaced;  // destroyed after the lock is let go
  MutexLock lock(state_->mutex);
  if (!state_->running) return Scheduled::stopped;
  const auto now = clock_->now();
  State::Waiting next{now, now + delay, delay, std::move(attempt), 0, nullptr};
  const auto found = state_->waiting.find(key);
  if (found != state_->waiting.end()) {
    const auto& current = found->second;
    if (if_waiting == IfWaiting::keep) return Scheduled::kept_waiting;
    const bool defer = if_waiting == IfWaiting::defer || if_waiting == IfWaiting::defer_replaced;
    if (defer && current.due > next.due) {
      next.due = current.due;
      next.delay = current.delay;
    }
    next.since = current.since;
  }
  if (deadline) next.due = std::max(now, std::min(next.due, next.since + *deadline));
  // The new timer starts first: when the clock starts none, the table stays as it was.
  if (!state_->arm(state_, key, next)) return Scheduled::stopped;
  if (found != state_->waiting.end()) {
    if (if_waiting == IfWaiting::defer) next.attempt = std::move(found->second.attempt);
    replaced = std::move(found->second.timer);
    found->second = std::move(next);
  } else {
    state_->waiting.emplace(key, std::move(next));
  }
  return Scheduled::yes;
}

bool KeyedTimers::cancel(const std::string& key) {
  return !cancel_where([&key](const std::string& candidate) { return candidate == key; }).empty();
}

std::vector<std::string> KeyedTimers::cancel_where(const std::function<bool(const std::string&)>& matches) {
  std::vector<State::Waiting> dropped;  // destroyed after the lock is let go
  std::vector<std::string> keys;
  MutexLock lock(state_->mutex);
  for (auto entry = state_->waiting.begin(); entry != state_->waiting.end();) {
    if (!matches(entry->first)) {
      ++entry;
      continue;
    }
    keys.push_back(entry->first);
    dropped.push_back(std::move(entry->second));
    entry = state_->waiting.erase(entry);
  }
  return keys;
}

bool KeyedTimers::post(std::function<void()> task) {
  MutexLock lock(state_->mutex);
  if (!state_->running) return false;
  asio::post(workers_, [state = state_.get(), task = std::move(task)] {
    if (state->is_running()) run_guarded(task);
  });
  return true;
}

std::optional<KeyedTimers::Delay> KeyedTimers::waiting_delay(const std::string& key) const {
  MutexLock lock(state_->mutex);
  const auto found = state_->waiting.find(key);
  if (found == state_->waiting.end()) return std::nullopt;
  return found->second.delay;
}

std::map<std::string, KeyedTimers::Delay> KeyedTimers::waiting() const {
  MutexLock lock(state_->mutex);
  std::map<std::string, Delay> delays;
  for (const auto& [key, waiting] : state_->waiting) delays.emplace(key, waiting.delay);
  return delays;
}

std::size_t KeyedTimers::waiting_count() const {
  MutexLock lock(state_->mutex);
  return state_->waiting.size();
}

std::size_t KeyedTimers::active_count() const {
  MutexLock lock(state_->mutex);
  return state_->busy.size();
}

bool KeyedTimers::holds(const std::string& key) const {
  MutexLock lock(state_->mutex);
  return state_->waiting.contains(key) || state_->busy.contains(key);
}

void KeyedTimers::wait_until_none_active() const {
  UniqueLock lock(state_->mutex);
  while (!state_->busy.empty()) state_->none_active.wait(lock);
}

}  // namespace zoral::runtime
