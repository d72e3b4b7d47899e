// The transcript retry service: voice notes and meetings whose cloud processing failed while the
// user waited are kept in transcript_retry_queue and tried again in the background, after 2, 5
// and 15 minutes, then in the daily 13:00 sweep of the last week's exhausted rows. Timers live on
// the event loop; each attempt's SQL and cloud call run on the service's workers. Touches the
// queue, through the notes service a voice note, through meeting processing a meeting, telemetry.
#pragma once

#include <asio/io_context.hpp>
#include <asio/system_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "runtime/background_service.hpp"
#include "runtime/keyed_timers.hpp"
#include "runtime/periodic_service.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/meetings/transcript_retry_slot.hpp"

namespace zoral::services::meetings {

inline constexpr int MAX_RETRY_ATTEMPTS = 3;
inline constexpr std::array<std::chrono::seconds, MAX_RETRY_ATTEMPTS> RETRY_DELAYS_SECONDS = {
    std::chrono::seconds(120), std::chrono::seconds(300), std::chrono::seconds(900)};
inline constexpr int DAILY_SWEEP_HOUR = 13;
inline constexpr int DAILY_SWEEP_LOOKBACK_DAYS = 7;
inline constexpr std::size_t kSweepBatch = 50;

class TranscriptRetryService : public runtime::BackgroundService,
                               public TranscriptRetryQueue,
                               public std::enable_shared_from_this<TranscriptRetryService> {
 public:
  struct Options {
    std::array<std::chrono::milliseconds, MAX_RETRY_ATTEMPTS> retry_delays = {
        RETRY_DELAYS_SECONDS[0], RETRY_DELAYS_SECONDS[1], RETRY_DELAYS_SECONDS[2]};
    std::chrono::milliseconds sweep_spacing = std::chrono::seconds(30);
    std::chrono::milliseconds sweep_error_pause = std::chrono::hours(1);
    int sweep_hour = DAILY_SWEEP_HOUR;
    int lookback_days = DAILY_SWEEP_LOOKBACK_DAYS;
    runtime::Clock clock = runtime::system_clock();
    std::size_t workers = 2;  // attempts running at once
  };

  // Create with std::make_shared: the sweep's timer keeps a weak reference to the service.
  // Destroying it waits for the attempts running.
  TranscriptRetryService(database::ConnectionFactory factory, Options options);

  // On the loop: keeps it, arms the daily sweep and re-plans (before it returns) what the last process left: unfinished
  // rows of the last week under the attempt limit are attempted again (spaced like the sweep), and
  // a meeting left "processing" without an unfinished row becomes "failed".
  void start(asio::io_context& loop) override;
  // Cancels the sweep and every waiting attempt; attempts running finish their writes.
  void stop() noexcept override;

  void enqueue_voice(const std::string& note_id, const std::string& transcript, double audio_duration_seconds,
                     bool cleanup_requested, const std::optional<std::string>& deepgram_request_id) override;
  void enqueue_meeting(const std::string& meeting_id, const std::string& transcript,
                       const nlohmann::json& metadata) override;

  // The sweep on the calling thread; answers how many rows it scheduled.
  std::size_t run_sweep();
  // The start-up re-plan on the calling thread; answers how many rows it scheduled.
  std::size_t replan_unfinished();

  // The delay the entity's waiting attempt was scheduled with, if one waits.
  std::optional<std::chrono::milliseconds> waiting_delay(const std::string& entity_id) const;
  std::size_t waiting_count() const;
  // When the daily sweep runs next, once started.
  std::optional<std::chrono::system_clock::time_point> next_sweep_at() const;

 private:
  void enqueue(const std::string& queue_type, const std::string& entity_id, const std::string& transcript,
               const nlohmann::json& metadata);
  // Replaces the entity's waiting attempt, if any; from any thread.
  void schedule(const std::string& entity_id, std::chrono::milliseconds delay);
  // On a worker: the attempt, then the next one if it asks for one.
  void run_attempt(const std::string& entity_id);
  // The attempt and its bookkeeping; answers the delay of the next attempt, if any.
  std::optional<std::chrono::milliseconds> attempt(const std::string& entity_id);
  std::optional<std::chrono::milliseconds> record_failure(database::Connection& connection, const database::Row& row,
                                                          int attempt_number, const std::string& error);
  void arm_daily_sweep();
  void arm_sweep_after(std::chrono::milliseconds pause) ZORAL_REQUIRES(mutex_);
  void fail_orphaned_meetings(database::Connection& connection);
  std::string lookback_cutoff() const;

  database::ConnectionFactory factory_;
  Options options_;
  mutable runtime::Mutex mutex_;
  bool running_ ZORAL_GUARDED_BY(mutex_) = false;
  std::unique_ptr<asio::system_timer> sweep_timer_ ZORAL_GUARDED_BY(mutex_);  // on the loop, while running
  std::optional<std::chrono::system_clock::time_point> next_sweep_ ZORAL_GUARDED_BY(mutex_);
  // Last: destroyed first, so that its workers end before what their attempts use.
  runtime::KeyedTimers timers_;  // by entity id
};

// Creates the process-wide service (replacing any earlier one), makes it the voice route's and
// meeting processing's hand-off, and returns it.
std::shared_ptr<TranscriptRetryService> init_transcript_retry_service(database::ConnectionFactory factory,
                                                                      TranscriptRetryService::Options options = {});

}  // namespace zoral::services::meetings
