// Daemon threads and the stop signal.
#include "runtime/startup_threads.hpp"

#include <thread>

#include "log/log.hpp"

namespace zoral::runtime {

void StopSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  changed_.notify_all();
}

bool StopSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return set_; });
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

}  // namespace zoral::runtime
