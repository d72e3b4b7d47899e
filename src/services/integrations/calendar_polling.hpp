// CalendarPollingService: the full Google pass two minutes after start-up and then an hour after
// each pass ends, and the passes that push notifications ask for. A push while a pushed pass runs
// queues one follow-up pass at most, so a burst of notifications costs two passes. Passes run on
// the service's workers, never on the event loop.
#pragma once

#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>

#include "config/config.hpp"
#include "database/connection.hpp"
#include "runtime/periodic_service.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/integrations/calendar_sync.hpp"

namespace zoral::services::integrations {

inline constexpr std::chrono::seconds INITIAL_DELAY_SECONDS{120};
inline constexpr std::chrono::seconds POLL_INTERVAL_SECONDS{config::GOOGLE_SYNC_INTERVAL_MINUTES * 60};

class CalendarPollingService : public runtime::PeriodicService {
 public:
  struct Options {
    runtime::PeriodicSchedule schedule{INITIAL_DELAY_SECONDS, POLL_INTERVAL_SECONDS};
    SyncSettings sync;
  };

  CalendarPollingService(database::ConnectionFactory factory, Options options);
  ~CalendarPollingService() override;

  void start(asio::io_context& loop) override;
  // Also waits for a pushed pass in flight; a queued one is dropped.
  void stop() noexcept override;

  // A push notification reported a change: one pass soon, after the one running if any.
  void schedule_pushed_pass();
  std::int64_t pushed_passes_run() const;

 protected:
  void run_pass() override;

 private:
  void run_pushed_passes();
  void run_pushed_pass();

  database::ConnectionFactory factory_;
  SyncSettings settings_;

  asio::thread_pool push_worker_{1};
  mutable runtime::Mutex push_mutex_;
  std::condition_variable_any push_ended_;
  bool accepting_pushes_ ZORAL_GUARDED_BY(push_mutex_) = true;
  bool push_in_flight_ ZORAL_GUARDED_BY(push_mutex_) = false;
  bool push_queued_ ZORAL_GUARDED_BY(push_mutex_) = false;
  std::int64_t pushed_passes_ ZORAL_GUARDED_BY(push_mutex_) = 0;
};

// Creates the process-wide service (replacing any earlier one) and makes every sign-in run its
// first calendar-list sync.
std::shared_ptr<CalendarPollingService> init_calendar_polling_service(database::ConnectionFactory factory,
                                                                      CalendarPollingService::Options options = {});
std::shared_ptr<CalendarPollingService> get_calendar_polling_service();

}  // namespace zoral::services::integrations
