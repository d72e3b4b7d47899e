// Daemon threads and the stop signal.
#include "runtime/startup_threads.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "log/log.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::runtime {

// Both waits here follow one pattern: state changes under a mutex, and waiters test it through a
// predicate, so a change made before the wait begins is still seen and a spurious wake-up is
// ignored. A launched thread is counted on the caller's side, runs its function, and gives its
// count back as its last step. A shut-down can thus set the signal, then wait a bounded time for
// the count to reach zero.
void StopSignal::set() {
  {
    MutexLock lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::is_set() const {
  MutexLock lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  UniqueLock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this]() ZORAL_REQUIRES(mutex_) { return set_; });
}

namespace {

// The daemons launched and not yet ended.
class DaemonCount {
 public:
  void add() {
    MutexLock lock(mutex_);
    ++running_;
  }
  void remove() {
    {
      MutexLock lock(mutex_);
      --running_;
    }
    ended_.notify_all();
  }
  std::size_t wait_for_none(std::chrono::milliseconds timeout) {
    UniqueLock lock(mutex_);
    ended_.wait_for(lock, timeout, [this]() ZORAL_REQUIRES(mutex_) { return running_ == 0; });
    // Read under the lock the wait has taken back: 0 when all ended, 2 when two outlasted the
    // time-out.
    return running_;
  }

 private:
  Mutex mutex_;
  std::condition_variable_any ended_;
  std::size_t running_ ZORAL_GUARDED_BY(mutex_) = 0;
};

DaemonCount& daemons() {
  static DaemonCount count;
  return count;
}

}  // namespace

void launch_daemon(std::string name, std::function<void()> fn) {
  // Counted before the thread exists, so a wait begun right after this call cannot see zero while
  // the thread has yet to run.
  daemons().add();
  std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& error) {
      log::get("zoral.main")->error("{} failed: {}", name, error.what());
    }
    fn = nullptr;  // its captures may hold what the waiter waits to see released
    daemons().remove();
  }).detach();
}

std::size_t wait_for_daemons(std::chrono::milliseconds timeout) { return daemons().wait_for_none(timeout); }

void lower_this_thread_priority() {
  // On Linux both settings apply to the one thread they name, not to the process.
  constexpr int kLowestNice = 19;
  // The class sits above 13 low bits: 3 << 13 = 24576, which leaves the level in those bits at 0.
  constexpr long kIoPriorityOfProcess = 1, kIoPriorityIdleClass = 3, kIoPriorityClassShift = 13;
  const pid_t thread = gettid();
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kLowestNice) != 0 ||
      syscall(SYS_ioprio_set, kIoPriorityOfProcess, thread, kIoPriorityIdleClass << kIoPriorityClassShift) != 0)
    log::get("zoral.main")->debug("Cannot lower the priority of a background thread");
}

}  // namespace zoral::runtime
