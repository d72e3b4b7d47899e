// Daemon threads and the stop signal.
#include "runtime/startup_threads.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "log/log.hpp"

namespace zoral::runtime {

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

void launch_daemon(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& error) {
      log::get("zoral.main")->error("{} failed: {}", name, error.what());
    }
  }).detach();
}

void lower_this_thread_priority() {
  // On Linux both settings apply to the one thread they name, not to the process.
  constexpr int kLowestNice = 19;
  constexpr long kIoPriorityOfProcess = 1, kIoPriorityIdleClass = 3, kIoPriorityClassShift = 13;
  const pid_t thread = gettid();
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(thread), kLowestNice) != 0 ||
      syscall(SYS_ioprio_set, kIoPriorityOfProcess, thread, kIoPriorityIdleClass << kIoPriorityClassShift) != 0)
    log::get("zoral.main")->debug("Cannot lower the priority of a background thread");
}

}  // namespace zoral::runtime
