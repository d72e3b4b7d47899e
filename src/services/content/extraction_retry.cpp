// The extraction retry chain: one waiting attempt per read on the keyed timers; the row check, the
// fetch and the writes on their workers, with the attempt's own connection.
// Touches the reads table, reads_fts, the enrichment hand-off and telemetry.
#include "services/content/extraction_retry.hpp"

#include <exception>

#include "extractor/article_extractor.hpp"
#include "extractor/url.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "runtime/slot.hpp"
#include "services/content/content_rows.hpp"
#include "services/content/reads.hpp"
#include "services/index/fts.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/text.hpp"

namespace zoral::services::content {
namespace {

// Counted in code points, not bytes, so that cutting the message cannot split a UTF-8 character.
constexpr std::size_t kMaxErrorLength = 500;

auto extraction_retry_logger() { return log::get("zoral.services.extraction_retry"); }

constinit runtime::Slot<ExtractionRetryService> extraction_retry_slot;

double seconds(std::chrono::milliseconds delay) { return std::chrono::duration<double>(delay).count(); }

// Passes on the domain and not the whole URL; when no domain can be extracted, the report goes out
// without one.
void report_exhausted(const std::string& url, std::int64_t attempts, const std::string& final_status) {
  const auto domain = extractor::extract_domain(url);
  telemetry::report_error("extraction_exhausted", "max_retries",
                          domain ? std::optional<std::string_view>(*domain) : std::nullopt,
                          {{"retry_count", attempts}, {"final_status", final_status}});
}

}  // namespace

// timers_ reads options_.clock, and members are initialised in the order of their declaration, so
// options_ has to be declared before timers_.
ExtractionRetryService::ExtractionRetryService(database::ConnectionFactory factory, Options options)
    : factory_(std::move(factory)), options_(options), timers_(2, options_.clock) {}

void ExtractionRetryService::start(asio::io_context& loop) {
  if (timers_.running()) return;
  timers_.start(loop);
  extraction_retry_logger()->info("Extraction retry service started");
}

// An attempt that is still fetching at this point finds the timers no longer running when its
// fetch returns, and writes nothing from it.
void ExtractionRetryService::stop() noexcept {
  timers_.stop();
  extraction_retry_logger()->info("Extraction retry service stopped");
}

// An attempt already waiting for the read wins: the new request is dropped together with its
// delay, so a shorter delay does not bring the waiting one forward. The callback holds its own
// copy of read_id because it runs later, but only a plain pointer to the service, which therefore
// has to outlive the timers' work.
void ExtractionRetryService::schedule_retry(const std::string& read_id,
                                            std::optional<std::chrono::milliseconds> delay) {
  using Scheduled = runtime::KeyedTimers::Scheduled;
  const auto wait = delay.value_or(options_.retry_delay);
  switch (timers_.schedule(
      read_id, wait, [this, read_id] { run_attempt(read_id); }, runtime::KeyedTimers::IfWaiting::keep)) {
    case Scheduled::yes:
      return extraction_retry_logger()->info("Scheduling extraction retry for read {} in {}s", read_id, seconds(wait));
    case Scheduled::kept_waiting:
      return extraction_retry_logger()->debug("Extraction retry for read {} is already scheduled", read_id);
    case Scheduled::stopped:
      return extraction_retry_logger()->warn("No event loop available, extraction retry for {} will not be scheduled", read_id);
  }
}

void ExtractionRetryService::cancel_retry(const std::string& read_id) {
  if (timers_.cancel(read_id)) extraction_retry_logger()->debug("Extraction retry for read {} cancelled", read_id);
}

std::size_t ExtractionRetryService::get_pending_count() const { return timers_.waiting_count(); }

std::size_t ExtractionRetryService::get_active_count() const { return timers_.active_count(); }

// One link of the chain, run on a worker. It ends quietly when the read is gone, is already fully
// extracted or has used up its attempts; otherwise it fetches and leaves the writing to
// finish_attempt. finish_attempt catches its own standard exceptions, so the handler here deals
// with the lookup and the fetch.
void ExtractionRetryService::run_attempt(const std::string& read_id) {
  try {
    auto connection = factory_();
    const auto read = connection->query_one(
        "SELECT id, url, extraction_status, extraction_retry_count FROM reads WHERE id = ? AND is_deleted = 0",
        {read_id});
    if (!read) {
      extraction_retry_logger()->warn("Read {} not found for extraction retry", read_id);
      return;
    }
    if ((*read)["extraction_status"].as_optional_text() == "full") return;
    // A null count reads as 0, so the first retry is attempt 1. The stored count is the number of
    // attempts already made: once it equals MAX_RETRY_ATTEMPTS, the next number is past the limit
    // and the check below ends the chain.
    const std::int64_t attempt = (*read)["extraction_retry_count"].as_optional_int().value_or(0) + 1;
    if (attempt > MAX_RETRY_ATTEMPTS) return;
    const std::string url = (*read)["url"].as_text();
    extraction_retry_logger()->info("Retrying extraction for read {} (attempt {})", read_id, attempt);
    // The fetch runs before any transaction is opened, so a slow site does not hold up other
    // writers to the database.
    const auto article = extractor::extract_article(url);
    if (timers_.running()) finish_attempt(read_id, url, attempt, article);  // stopped: the result is dropped
  } catch (const std::exception& error) {
    record_failure(read_id, error);
  }
}

// Stores the result and decides what follows. Any status other than "full" counts as unfinished:
// it leads to another attempt while some remain, and to the exhausted report on the last one.
void ExtractionRetryService::finish_attempt(const std::string& read_id, const std::string& url, std::int64_t attempt,
                                            const extractor::ExtractedArticle& article) {
  try {
    auto connection = factory_();
    database::Transaction transaction(*connection);
    // When store_extraction reports no change, the transaction is dropped uncommitted and the
    // chain ends, with neither an index update nor a further retry.
    if (!store_extraction(*connection, read_id, article, attempt).changed) return;
    // Part of the same transaction as the stored article, so search cannot see an index that
    // disagrees with the row.
    index::sync_fts_in_change(*connection, index::sync_read_fts, read_id);
    transaction.commit();
    // The follow-up starts only after the commit, because the next attempt opens its own
    // connection and must find the count and status written here.
    if (article.extraction_status == "full") {
      extraction_retry_logger()->info("Extraction retry succeeded for read {} (attempt {})", read_id, attempt);
      request_enrichment(read_id, models::content_types::read.name);
    } else if (attempt < MAX_RETRY_ATTEMPTS) {
      schedule_retry(read_id);
    } else {
      extraction_retry_logger()->warn("Extraction retries exhausted for read {} (status {})", read_id, article.extraction_status);
      report_exhausted(url, attempt, article.extraction_status);
    }
  } catch (const std::exception& error) {
    record_failure(read_id, error);
  }
}

// Counts an attempt that ended in an exception and keeps the chain going while attempts remain. It
// takes a new connection, since the one used by the attempt may be what failed.
void ExtractionRetryService::record_failure(const std::string& read_id, const std::exception& error) {
  extraction_retry_logger()->error("Extraction retry for read {} failed: {}", read_id, error.what());
  try {
    auto connection = factory_();
    const std::string message(utils::truncate_code_points(error.what(), kMaxErrorLength));
    {
      database::Transaction transaction(*connection);
      // The increment is done in SQL, so it builds on the count stored now and not on one read
      // before the fetch. COALESCE turns a null count into 1, where null + 1 would stay null.
      connection->execute(
          "UPDATE reads SET extraction_last_error = ?,"
          " extraction_retry_count = COALESCE(extraction_retry_count, 0) + 1, extraction_next_retry_at = NULL"
          " WHERE id = ?",
          {message, read_id});
      transaction.commit();
    }
    // Reads the count back after the commit to decide on another attempt; a row that is gone gives
    // none. A read that was soft-deleted meanwhile may still be scheduled, but run_attempt then
    // finds no live row and stops.
    const auto row = connection->query_one("SELECT extraction_retry_count FROM reads WHERE id = ?", {read_id});
    if (row && (*row)["extraction_retry_count"].as_optional_int().value_or(0) < MAX_RETRY_ATTEMPTS)
      schedule_retry(read_id);
  } catch (const std::exception& bookkeeping_error) {
    // The end of the line for errors: this runs on a timer's worker with no caller to answer to,
    // so the failure is logged and goes no further.
    extraction_retry_logger()->error("Could not record the extraction retry failure of read {}: {}", read_id, bookkeeping_error.what());
  }
}

// Installs the service without starting it. Until start is given an event loop, the timers are not
// running and retries cannot be scheduled.
std::shared_ptr<ExtractionRetryService> init_retry_service(database::ConnectionFactory factory,
                                                           ExtractionRetryService::Options options) {
  auto service = std::make_shared<ExtractionRetryService>(std::move(factory), options);
  extraction_retry_slot.install(service);
  return service;
}

std::shared_ptr<ExtractionRetryService> get_retry_service() { return extraction_retry_slot.get(); }

}  // namespace zoral::services::content
