// The background service that runs one pass after a first wait and then one after every period,
// counted from the end of the previous pass (a service may choose each wait itself, or end the
// chain). The timer lives on the event loop; passes run on the service's own worker thread, so
// their SQL and cloud calls never block the loop.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/background_service.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::runtime {

// The wall clock the services read; tests hand in a clock of their own.
using Clock = std::function<std::chrono::system_clock::time_point()>;
inline Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

struct PeriodicSchedule {
  std::chrono::milliseconds first_wait;
  std::chrono::milliseconds period;
};

// "{what} started (interval: {period in whole minutes} min)", the started line of several services.
std::string started_with_interval(const std::string& what, const PeriodicSchedule& schedule);

// What the service writes to its logger when it starts, stops and when a pass fails
// ("{failure_prefix}: {error}", a warning).
struct PeriodicTexts {
  std::string logger;
  std::string started;
  std::string stopped;
  std::string failure_prefix;
};

class PeriodicService : public BackgroundService, public std::enable_shared_from_this<PeriodicService> {
 public:
  PeriodicService(PeriodicSchedule schedule, PeriodicTexts texts);
  // Stops the service; waits for a pass in flight.
  ~PeriodicService() override;
  PeriodicService(const PeriodicService&) = delete;
  PeriodicService& operator=(const PeriodicService&) = delete;

  // Create the service with std::make_shared before starting it: the timer holds a weak reference.
  void start(asio::io_context& loop) override;
  // Cancels the waiting pass and waits for one in flight to end (its cloud call is bounded by
  // the call's time-out); no pass starts after it returns.
  void stop() noexcept override;
  bool is_running() const;
  std::int64_t passes_run() const;

 protected:
  // One pass; whatever it throws is logged with the failure prefix and the next pass follows.
  virtual void run_pass() = 0;
  // The wait before the next pass, asked after each pass on the worker thread: the period unless
  // the service says otherwise; nothing ends the chain: the service stays started and runs no
  // further pass.
  virtual std::optional<std::chrono::milliseconds> next_wait() { return schedule_.period; }

 private:
  void arm(std::chrono::milliseconds wait) ZORAL_REQUIRES(mutex_);
  void run_guarded();

  const PeriodicSchedule schedule_;
  const PeriodicTexts texts_;
  asio::thread_pool worker_{1};
  mutable Mutex mutex_;  // held for the timer's calls too
  std::condition_variable_any pass_ended_;
  std::unique_ptr<asio::steady_timer> timer_ ZORAL_GUARDED_BY(mutex_);
  bool running_ ZORAL_GUARDED_BY(mutex_) = false;
  bool in_flight_ ZORAL_GUARDED_BY(mutex_) = false;
  // One per start: a pass of an earlier start never re-arms.
  std::uint64_t generation_ ZORAL_GUARDED_BY(mutex_) = 0;
  std::int64_t passes_ ZORAL_GUARDED_BY(mutex_) = 0;
};

}  // namespace zoral::runtime
