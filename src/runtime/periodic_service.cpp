// The periodic pass chain: timer on the loop, pass on the worker, re-armed after each pass while
// the service runs. Touches nothing but its timer, its worker and its logger.
#include "runtime/periodic_service.hpp"

#include <asio/post.hpp>
#include <exception>

#include "log/log.hpp"

namespace zoral::runtime {

std::string started_with_interval(const std::string& what, const PeriodicSchedule& schedule) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(schedule.period).count();
  return what + " started (interval: " + std::to_string(minutes) + " min)";
}

PeriodicService::PeriodicService(PeriodicSchedule schedule, PeriodicTexts texts)
    : schedule_(schedule), texts_(std::move(texts)) {}

PeriodicService::~PeriodicService() {
  stop();
  worker_.join();
}

void PeriodicService::start(asio::io_context& loop) {
  MutexLock lock(mutex_);
  if (running_) return;
  running_ = true;
  ++generation_;
  timer_ = std::make_unique<asio::steady_timer>(loop);
  arm(schedule_.first_wait);
  log::get(texts_.logger)->info("{}", texts_.started);
}

void PeriodicService::stop() noexcept {
  UniqueLock lock(mutex_);
  const bool was_running = running_;
  running_ = false;
  // Dropped, not only cancelled: the loop may be gone before the service is destroyed.
  timer_.reset();
  pass_ended_.wait(lock, [this]() ZORAL_REQUIRES(mutex_) { return !in_flight_; });
  if (was_running) log::get(texts_.logger)->info("{}", texts_.stopped);
}

bool PeriodicService::is_running() const {
  MutexLock lock(mutex_);
  return running_;
}

std::int64_t PeriodicService::passes_run() const {
  MutexLock lock(mutex_);
  return passes_;
}

void PeriodicService::arm(std::chrono::milliseconds wait) {
  timer_->expires_after(wait);
  timer_->async_wait([weak = weak_from_this(), generation = generation_](const std::error_code& error) {
    if (error) return;  // cancelled
    auto self = weak.lock();
    if (!self) return;
    MutexLock lock(self->mutex_);
    if (!self->running_ || self->generation_ != generation) return;
    self->in_flight_ = true;
    // The raw pointer is safe: stop(), and so the destructor, waits while a pass is in flight.
    asio::post(self->worker_, [service = self.get()] { service->run_guarded(); });
  });
}

void PeriodicService::run_guarded() {
  try {
    run_pass();
  } catch (const std::exception& error) {
    log::get(texts_.logger)->warn("{}: {}", texts_.failure_prefix, error.what());
  }
  const auto wait = next_wait();
  MutexLock lock(mutex_);
  ++passes_;
  in_flight_ = false;
  if (running_ && wait) arm(*wait);
  pass_ended_.notify_all();
}

}  // namespace zoral::runtime
