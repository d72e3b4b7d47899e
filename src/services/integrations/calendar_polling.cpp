// The polled and the pushed passes. Both go through trigger_sync, whose lock orders them; the
// push queue here only keeps a burst of notifications from becoming a burst of passes.
#include "services/integrations/calendar_polling.hpp"

#include <asio/post.hpp>

#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "services/integrations/connections.hpp"
#include "services/integrations/google_sync.hpp"

namespace zoral::services::integrations {
namespace {

// Runs calendar syncs from two sources: a timer, through run_pass, and notifications, through
// schedule_pushed_pass. Pushed passes run one after another on a worker of their own, steered by
// three flags under push_mutex_: whether pushes are accepted, whether a job is under way, and
// whether another pass is wanted. stop closes the gate and waits for the job.
// init_calendar_polling_service puts the service into the slot that get_calendar_polling_service
// reads.
constexpr const char* kLogger = "zoral.integrations.calendar_polling";

auto calendar_polling_logger() { return log::get(kLogger); }

constinit runtime::Slot<CalendarPollingService> slot;

runtime::PeriodicTexts polling_texts(const runtime::PeriodicSchedule& schedule) {
  return {kLogger, runtime::started_with_interval("Calendar polling service", schedule),
          "Calendar polling service stopped", "Calendar sync poll failed"};
}

std::int64_t changed_event_count(const SyncResult& result) {
  return result.events_added + result.events_updated + result.events_removed;
}

}  // namespace

CalendarPollingService::CalendarPollingService(database::ConnectionFactory factory, Options options)
    : PeriodicService(options.schedule, polling_texts(options.schedule)),
      factory_(std::move(factory)),
      settings_(std::move(options.sync)) {}

CalendarPollingService::~CalendarPollingService() {
  // Has to happen here: by the time the base destructor runs, the mutex and flags that a job uses
  // are already destroyed.
  stop();
  push_worker_.join();
}

void CalendarPollingService::start(asio::io_context& loop) {
  {
    runtime::MutexLock lock(push_mutex_);
    // Set on each start, so a service that was stopped takes pushes again.
    accepting_pushes_ = true;
  }
  PeriodicService::start(loop);
}

void CalendarPollingService::stop() noexcept {
  PeriodicService::stop();
  runtime::UniqueLock lock(push_mutex_);
  accepting_pushes_ = false;
  // Dropping the queued pass means the wait below lasts for the running pass at most.
  push_queued_ = false;
  // The wait releases the mutex, which run_pushed_passes needs to clear the flag.
  push_ended_.wait(lock, [this]() ZORAL_REQUIRES(push_mutex_) { return !push_in_flight_; });
}

void CalendarPollingService::run_pass() {
  auto connection = factory_();
  if (!get_google_connection(*connection)) {
    calendar_polling_logger()->debug("No active Google connection; calendar poll skipped");
    return;
  }
  const auto result = trigger_sync(*connection, settings_);
  if (!result.success)
    calendar_polling_logger()->warn("Calendar sync failed: {}", result.error.value_or(""));
  else if (changed_event_count(result) > 0)
    calendar_polling_logger()->info("Calendar sync: {} added, {} updated, {} removed", result.events_added, result.events_updated,
                   result.events_removed);
  else
    calendar_polling_logger()->debug("Calendar sync: no changes");
}

void CalendarPollingService::schedule_pushed_pass() {
  runtime::MutexLock lock(push_mutex_);
  if (!accepting_pushes_) return;
  if (push_in_flight_) {
    // A flag, not a count: five notifications during one pass lead to a single further pass, which
    // starts after all of them.
    push_queued_ = true;
    return;
  }
  // Set before posting and under the lock, so a notification arriving before the job begins is
  // queued instead of posting a second job.
  push_in_flight_ = true;
  asio::post(push_worker_, [this] { run_pushed_passes(); });
}

std::int64_t CalendarPollingService::pushed_passes_run() const {
  runtime::MutexLock lock(push_mutex_);
  return pushed_passes_;
}

// The raw `this` of the posted job is safe: stop(), and so the destructor, waits for it.
void CalendarPollingService::run_pushed_passes() {
  while (true) {
    // Runs without the lock, so notifications can still be queued meanwhile.
    run_pushed_pass();
    runtime::MutexLock lock(push_mutex_);
    ++pushed_passes_;
    // Testing the queue and clearing the flag under one lock leaves no gap in which a notification
    // could be lost.
    if (!push_queued_ || !accepting_pushes_) {
      push_in_flight_ = false;
      push_ended_.notify_all();
      return;
    }
    push_queued_ = false;
  }
}

void CalendarPollingService::run_pushed_pass() {
  // An exception escaping from here would leave push_in_flight_ set, and stop would wait for good.
  try {
    auto connection = factory_();
    const auto result = trigger_sync(*connection, settings_);
    calendar_polling_logger()->info("Webhook-triggered sync: events {} added, {} updated; calendars {} added, {} updated",
                   result.events_added, result.events_updated, result.calendars_added, result.calendars_updated);
  } catch (const std::exception& error) {
    calendar_polling_logger()->error("Webhook-triggered sync failed: {}", error.what());
  }
}

std::shared_ptr<CalendarPollingService> init_calendar_polling_service(database::ConnectionFactory factory,
                                                                      CalendarPollingService::Options options) {
  // Must come before options is moved from below.
  install_initial_sync(options.sync);
  auto service = std::make_shared<CalendarPollingService>(std::move(factory), std::move(options));
  slot.install(service);
  return service;
}

std::shared_ptr<CalendarPollingService> get_calendar_polling_service() { return slot.get(); }

}  // namespace zoral::services::integrations
