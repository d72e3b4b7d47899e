// Background extraction retries for reads saved without full content: delayed attempts on keyed
// timers, each attempt (row check, page fetch, store) on their workers, the attempt count kept in
// the read's row.
// Touches the reads table, its full-text index, enrichment hand-off and telemetry.
#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "extractor/article.hpp"
#include "runtime/background_service.hpp"
#include "runtime/keyed_timers.hpp"

namespace zoral::services::content {

inline constexpr int MAX_RETRY_ATTEMPTS = 3;

class ExtractionRetryService : public runtime::BackgroundService,
                               public std::enable_shared_from_this<ExtractionRetryService> {
 public:
  struct Options {
    std::chrono::milliseconds retry_delay{30000};  // before every attempt
    std::shared_ptr<runtime::TimerClock> clock;    // of the attempts' timers; empty: the event loop's
  };

  // Destroying it waits for the attempts running.
  explicit ExtractionRetryService(database::ConnectionFactory factory, Options options);

  // Keeps `loop` for the attempts; must be called on the loop's thread.
  void start(asio::io_context& loop) override;
  // Cancels every waiting attempt and drops the results of fetches still running.
  void stop() noexcept override;

  // An attempt for the read after `delay` (default: the service's retry delay). Returns at once,
  // from any thread. A read with an attempt already waiting is not scheduled twice; before start
  // there is no loop and the retry is dropped with a warning.
  void schedule_retry(const std::string& read_id, std::optional<std::chrono::milliseconds> delay = std::nullopt);
  void cancel_retry(const std::string& read_id);
  std::size_t get_pending_count() const;
  // Attempts fetching or storing now.
  std::size_t get_active_count() const;

 private:
  // On a worker: the row check, the page fetch and, unless stopped meanwhile, the store.
  void run_attempt(const std::string& read_id);
  void finish_attempt(const std::string& read_id, const std::string& url, std::int64_t attempt,
                      const extractor::ExtractedArticle& article);
  void record_failure(const std::string& read_id, const std::exception& error);

  database::ConnectionFactory factory_;
  Options options_;
  // Last: destroyed first, so that its workers end before what their attempts use.
  runtime::KeyedTimers timers_;  // by read id
};

// Creates the process-wide service (replacing any earlier one) and returns it.
std::shared_ptr<ExtractionRetryService> init_retry_service(database::ConnectionFactory factory,
                                                           ExtractionRetryService::Options options = {});
// The process-wide service, or nullptr before init_retry_service.
std::shared_ptr<ExtractionRetryService> get_retry_service();

}  // namespace zoral::services::content
