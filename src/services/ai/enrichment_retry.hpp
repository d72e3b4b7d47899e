// Background AI enrichment of notes, reads and finds: delayed attempts on keyed timers (the row
// checks, the enrich call and the count's write on their workers), the attempt count of the
// current chain in the item's own row, up to three attempts per chain, a catch-up pass soon after start and a daily
// sweep at 13:00 local time. Touches the content tables' enrichment columns, through the enrich
// operations everything they touch, and telemetry.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_timer.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "runtime/background_service.hpp"
#include "runtime/keyed_timers.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/ai/enrichment.hpp"
#include "services/content/enrichment_schedule.hpp"

namespace zoral::services::ai {

inline constexpr int MAX_RETRY_ATTEMPTS = 3;
inline constexpr int DAILY_SWEEP_HOUR = 13;
inline constexpr int DAILY_SWEEP_LOOKBACK_DAYS = 30;
inline constexpr std::size_t MIN_NOTE_LENGTH = 200;
inline constexpr std::size_t kSweepItemsPerType = 50;

using EnrichOperation = EnrichmentResult (*)(database::Connection&, const std::string&);

// Everything in which the attempt and the sweep treat the three types apart.
struct EntityEnrichmentConfig {
  std::string_view entity_type;
  std::string_view table;
  EnrichOperation enrich;
  std::string_view columns;  // read by an attempt
  std::string_view content_column;
  bool needs_full_extraction;
  std::size_t min_content_length;  // characters; 0: none
  std::string_view feature_key;    // empty: none
  std::string_view date_column;
};

// In the daily sweep's order.
extern const std::array<EntityEnrichmentConfig, 3> ENTITY_CONFIGS;

class EnrichmentRetryService : public runtime::BackgroundService,
                               public content::EnrichmentScheduler,
                               public std::enable_shared_from_this<EnrichmentRetryService> {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::chrono::milliseconds retry_delay{5000};
    std::chrono::milliseconds sweep_stagger{30000};
    std::chrono::milliseconds catch_up_delay{std::chrono::minutes(3)};
    std::chrono::milliseconds failed_sweep_pause{std::chrono::hours(1)};
    int sweep_hour = DAILY_SWEEP_HOUR;
    Clock clock = [] { return std::chrono::system_clock::now(); };  // for the daily sweep's time
    std::shared_ptr<runtime::TimerClock> timer_clock;  // of the attempts' timers; empty: the event loop's
    std::size_t workers = 2;  // enrich calls running at once
  };

  // Create with std::make_shared: the sweeps' timers keep a weak reference to the service.
  // Destroying it waits for the attempts running.
  EnrichmentRetryService(database::ConnectionFactory factory, Options options);

  // Keeps `loop` for the attempts, arms the catch-up pass and the daily sweep; call it on the loop.
  void start(asio::io_context& loop) override;
  // Cancels the sweeps and every waiting attempt; results of enrich calls still running are dropped.
  void stop() noexcept override;

  // A new chain for the item (attempt 1) after `delay`, from any thread. An item has at most one
  // waiting attempt: a second request moves it to the later of the two due times. Before start
  // the request is dropped with a warning (the sweeps take the item later).
  void schedule_enrichment(const std::string& entity_id, std::string_view entity_type,
                           std::chrono::seconds delay) override;
  // Attempts waiting for their due time or for the item's running attempt.
  std::size_t get_pending_count() const;
  // Attempts checking or enriching their item now.
  std::size_t get_active_count() const;

  // One sweep of the last 30 days on the calling thread (the loop, normally); answers how many
  // items it scheduled.
  std::size_t run_sweep(std::string_view label = "daily");

 private:
  // An item's attempt: a new chain (attempt 1) or a retry of the chain's last attempt.
  void enqueue(std::string_view entity_type, const std::string& entity_id, std::chrono::milliseconds delay,
               int attempt);
  // On a worker: the row checks, the enrich call and its bookkeeping, then the retry if one is due.
  void run_attempt(const std::string& entity_type, const std::string& entity_id, int attempt);
  std::size_t sweep_type(database::Connection& connection, const EntityEnrichmentConfig& config,
                         const std::string& cutoff, std::size_t stagger_index);
  void arm_catch_up();
  void arm_daily_sweep();

  database::ConnectionFactory factory_;
  Options options_;
  mutable runtime::Mutex mutex_;
  bool running_ ZORAL_GUARDED_BY(mutex_) = false;
  std::unique_ptr<asio::steady_timer> catch_up_timer_ ZORAL_GUARDED_BY(mutex_);  // on the loop, while running
  std::unique_ptr<asio::system_timer> sweep_timer_ ZORAL_GUARDED_BY(mutex_);     // on the loop, while running
  // Last: destroyed first, so that its workers end before what their attempts use.
  runtime::KeyedTimers timers_;  // by "<entity type>:<entity id>"
};

// Creates the process-wide service (replacing any earlier one), installs it as the enrichment
// scheduler of notes, reads and finds, and returns it.
std::shared_ptr<EnrichmentRetryService> init_enrichment_service(database::ConnectionFactory factory,
                                                                EnrichmentRetryService::Options options = {});

}  // namespace zoral::services::ai
