// The pause after a cloud time-out and its single probe.
#include "services/search/cloud_pause.hpp"

#include "log/log.hpp"

namespace zoral::services::search {

// A search asks choose() for its road and reports the outcome through finish(); one mutex covers
// both. A set paused_until_ means a pause is running or awaits a successful probe, and an empty
// one sends searches to the cloud.
CloudPause::CloudPause(Clock clock, std::chrono::seconds pause) : clock_(std::move(clock)), pause_(pause) {}

CloudPause::Road CloudPause::choose() {
  runtime::MutexLock lock(mutex_);
  if (!paused_until_) return Road::cloud;
  if (probing_ || clock_() < *paused_until_) return Road::local;
  // Only finish() with Road::probe clears this flag, so each probe must report back.
  probing_ = true;
  return Road::probe;
}

void CloudPause::finish(Road road, bool timed_out) {
  runtime::MutexLock lock(mutex_);
  if (road == Road::probe) probing_ = false;
  if (!timed_out) {
    paused_until_.reset();
    return;
  }
  paused_until_ = clock_() + pause_;
  log::get("zoral.search.smart")
      ->warn("[SmartSearch] The cloud service did not answer in time; answering locally for {} s", pause_.count());
}

CloudPause& cloud_pause() {
  static CloudPause pause;
  return pause;
}

}  // namespace zoral::services::search
