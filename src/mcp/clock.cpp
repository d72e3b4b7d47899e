// The tools' clock: the system clock unless a test has set another.
#include "mcp/clock.hpp"

#include "runtime/thread_annotations.hpp"

namespace zoral::mcp {
namespace {

runtime::Mutex clock_mutex;
InstantSource installed_source ZORAL_GUARDED_BY(clock_mutex);  // empty: the system clock

utils::Instant now_instant() {
  {
    runtime::MutexLock lock(clock_mutex);
    if (installed_source) return installed_source();
  }
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace

utils::DateTime local_now() { return utils::local_at(now_instant()); }

std::string local_today() { return utils::format_iso(local_now()).substr(0, 10); }

void set_clock(InstantSource source) {
  runtime::MutexLock lock(clock_mutex);
  installed_source = std::move(source);
}

}  // namespace zoral::mcp
