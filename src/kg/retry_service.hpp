// The knowledge graph's retry service: failed operations are counted, tried again after growing
// delays (one pending attempt per key), reported once they used up their attempts, and swept
// back in once a day at 13:00 local time. Attempt timers live on the event loop; counting runs on
// the caller's thread, attempts and the sweep on the service's worker. Each kind of operation
// plugs in with its own counting, attempt and sweep source: embeddings and thread namings.
// Touches kg_embedding_debts and kg_threads, through the embedding and naming steps what they
// touch, the daily budget and telemetry.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "runtime/background_service.hpp"
#include "runtime/keyed_timers.hpp"
#include "runtime/periodic_service.hpp"
#include "runtime/thread_annotations.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {

// A counter above this means the operation gave up; the sweep takes counts of this and more.
inline constexpr int MAX_RETRY_ATTEMPTS = 7;
inline constexpr int DAILY_SWEEP_HOUR = 13;
inline constexpr int DAILY_SWEEP_LOOKBACK_DAYS = 30;
inline constexpr std::size_t SWEEP_LIMIT_PER_KIND = 50;

struct KGRetryOptions {
  // The wait before attempt n is entry n (1-based), the last entry for every later attempt.
  std::vector<std::chrono::milliseconds> delays = {std::chrono::seconds(60),    std::chrono::seconds(300),
                                                   std::chrono::seconds(900),   std::chrono::seconds(3600),
                                                   std::chrono::seconds(14400), std::chrono::seconds(43200)};
  std::chrono::milliseconds sweep_stagger = std::chrono::seconds(30);  // between swept attempts
  std::chrono::milliseconds failed_sweep_pause = std::chrono::hours(1);
  runtime::Clock clock = runtime::system_clock();
  // The zone's rule for the next sweep after a moment: 13:00 local time by default.
  std::function<std::chrono::system_clock::time_point(std::chrono::system_clock::time_point)> next_sweep =
      [](std::chrono::system_clock::time_point now) { return utils::next_local_hour(now, DAILY_SWEEP_HOUR); };
};

class KGRetryService : public runtime::BackgroundService, public std::enable_shared_from_this<KGRetryService> {
 public:
  // Create with std::make_shared: the sweep's timer keeps a weak reference to the service.
  // Destroying it waits for the attempt running.
  explicit KGRetryService(database::ConnectionFactory factory, KGRetryOptions options = {});
  ~KGRetryService() override;
  KGRetryService(const KGRetryService&) = delete;
  KGRetryService& operator=(const KGRetryService&) = delete;

  // On the event loop: keeps it for the attempts and arms the daily sweep.
  void start(asio::io_context& loop) override;
  // Cancels the sweep and every pending attempt (each logged); an attempt already running ends
  // on its own and schedules nothing more.
  void stop() noexcept override;

  // From any thread: counts a failed embedding of the item (on a connection of its own) and
  // schedules its next attempt, or reports it exhausted after MAX_RETRY_ATTEMPTS.
  void schedule_embedding_retry(const std::string& content_type, const std::string& content_id, int chunk_index,
                                const std::string& error);

  // From any thread: counts a failed naming of the thread (on a connection of its own) and
  // schedules its next attempt, or reports it exhausted after MAX_RETRY_ATTEMPTS.
  void schedule_thread_naming_retry(const std::string& thread_id, const std::string& error);
  // Whether an attempt to name the thread is waiting.
  bool thread_naming_pending(const std::string& thread_id) const;
  // Cancels every waiting naming attempt (the threads are gone); answers how many.
  std::size_t cancel_thread_naming_retries();

  // The pending attempts by key, each with the delay it was given.
  std::map<std::string, std::chrono::milliseconds> pending_retries() const;
  // When the armed daily sweep is due; nothing while stopped.
  std::optional<std::chrono::system_clock::time_point> next_sweep_at() const;
  // The wait before attempt `attempt` (1-based).
  std::chrono::milliseconds retry_delay(int attempt) const;
  // One sweep on the calling thread; answers how many attempts it scheduled.
  std::size_t run_daily_sweep();

 private:
  using Attempt = std::function<void(KGRetryService&)>;
  // What a sweep source hands back: the key of each operation taken and its attempt.
  struct Swept {
    std::string key;
    Attempt attempt;
  };
  using SweepSource = std::function<std::vector<Swept>(database::Connection&, const std::string& cutoff)>;

  // The shared mechanism: after a failure counted `count`, the attempt under `key` or, past the
  // last attempt, `give_up`. `what` is the operation as the log lines name it.
  void schedule_next_or_give_up(const std::string& key, int count, const std::string& what, Attempt attempt,
                                const std::function<void()>& give_up);
  void schedule_retry(const std::string& key, std::chrono::milliseconds delay, Attempt attempt);
  std::size_t sweep_source(const std::string& label, const SweepSource& source, database::Connection& connection,
                           const std::string& cutoff, std::size_t& stagger);
  void arm_sweep();
  void arm_sweep_at(std::chrono::system_clock::time_point target) ZORAL_REQUIRES(mutex_);
  void sweep_woke(std::chrono::system_clock::time_point target);
  bool is_running() const;

  void retry_embedding(const std::string& content_type, const std::string& content_id, int chunk_index);
  std::vector<Swept> sweep_embeddings(database::Connection& connection, const std::string& cutoff);
  void retry_thread_naming(const std::string& thread_id, const std::optional<std::string>& renamed_at);
  std::vector<Swept> sweep_thread_namings(database::Connection& connection, const std::string& cutoff);

  database::ConnectionFactory factory_;
  KGRetryOptions options_;
  std::vector<std::pair<std::string, SweepSource>> sweep_sources_;  // (log label, source), in sweep order
  mutable runtime::Mutex mutex_;
  bool running_ ZORAL_GUARDED_BY(mutex_) = false;
  std::unique_ptr<asio::steady_timer> sweep_timer_ ZORAL_GUARDED_BY(mutex_);
  std::optional<std::chrono::system_clock::time_point> next_sweep_ ZORAL_GUARDED_BY(mutex_);
  // Last: destroyed first, so that its worker ends before what its attempts and sweeps use.
  runtime::KeyedTimers timers_{1};  // by operation key
};

// Creates the process-wide service (replacing any earlier one) and returns it.
std::shared_ptr<KGRetryService> init_kg_retry_service(database::ConnectionFactory factory, KGRetryOptions options = {});
// The service, or nullptr before start-up.
std::shared_ptr<KGRetryService> get_kg_retry_service();

}  // namespace zoral::kg
