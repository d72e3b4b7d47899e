// The extraction retry chain: timer on the loop, row checks and writes on the loop with the
// attempt's own connection, the fetch on the service's fetch threads.
// Touches the reads table, reads_fts, the enrichment hand-off and telemetry.
#include "services/content/extraction_retry.hpp"

#include <asio/post.hpp>
#include <atomic>
#include <exception>

#include "extractor/article_extractor.hpp"
#include "extractor/url.hpp"
#include "log/log.hpp"
#include "services/content/content_rows.hpp"
#include "services/content/reads.hpp"
#include "services/search/fts.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/text.hpp"

namespace zoral::services::content {
namespace {

constexpr std::size_t kMaxErrorLength = 500;

auto logger() { return log::get("zoral.services.extraction_retry"); }

std::atomic<std::shared_ptr<ExtractionRetryService>>& slot() {
  static std::atomic<std::shared_ptr<ExtractionRetryService>> service;
  return service;
}

double seconds(std::chrono::milliseconds delay) { return std::chrono::duration<double>(delay).count(); }

void report_exhausted(const std::string& url, std::int64_t attempts, const std::string& final_status) {
  const auto domain = extractor::extract_domain(url);
  telemetry::report_error("extraction_exhausted", "max_retries",
                          domain ? std::optional<std::string_view>(*domain) : std::nullopt,
                          {{"retry_count", attempts}, {"final_status", final_status}});
}

}  // namespace

ExtractionRetryService::ExtractionRetryService(database::ConnectionFactory factory, Options options)
    : factory_(std::move(factory)), options_(options) {}

ExtractionRetryService::~ExtractionRetryService() {
  fetchers_.stop();
  fetchers_.join();
}

void ExtractionRetryService::start(asio::io_context& loop) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  loop_ = &loop;
  logger()->info("Extraction retry service started");
}

void ExtractionRetryService::stop() noexcept {
  std::lock_guard lock(mutex_);
  running_ = false;
  loop_ = nullptr;
  for (auto& [read_id, timer] : pending_) timer->cancel();
  pending_.clear();
  logger()->info("Extraction retry service stopped");
}

void ExtractionRetryService::schedule_retry(const std::string& read_id,
                                            std::optional<std::chrono::milliseconds> delay) {
  const auto wait = delay.value_or(options_.retry_delay);
  std::lock_guard lock(mutex_);
  if (pending_.contains(read_id)) {
    logger()->debug("Extraction retry for read {} is already scheduled", read_id);
    return;
  }
  logger()->info("Scheduling extraction retry for read {} in {}s", read_id, seconds(wait));
  if (!loop_) {
    logger()->warn("No event loop available, extraction retry for {} will not be scheduled", read_id);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(*loop_, wait);
  pending_[read_id] = timer;
  timer->async_wait([weak = weak_from_this(), read_id, timer](const std::error_code& error) {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mutex_);
      // A later schedule for the same read may have replaced this timer after a cancel.
      if (auto it = self->pending_.find(read_id); it != self->pending_.end() && it->second == timer)
        self->pending_.erase(it);
    }
    if (error) {
      logger()->debug("Extraction retry for read {} cancelled", read_id);
      return;
    }
    self->run_attempt(read_id);
  });
}

void ExtractionRetryService::cancel_retry(const std::string& read_id) {
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(read_id); it != pending_.end()) {
    it->second->cancel();
    pending_.erase(it);
  }
}

std::size_t ExtractionRetryService::get_pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void ExtractionRetryService::post_to_loop(std::function<void(ExtractionRetryService&)> task) {
  std::lock_guard lock(mutex_);
  if (!loop_) return;  // stopped: the loop may be gone before this result arrives
  asio::post(*loop_, [weak = weak_from_this(), task = std::move(task)] {
    if (auto self = weak.lock()) task(*self);
  });
}

void ExtractionRetryService::run_attempt(const std::string& read_id) {
  try {
    auto connection = factory_();
    const auto read = connection->query_one(
        "SELECT id, url, extraction_status, extraction_retry_count FROM reads WHERE id = ? AND is_deleted = 0",
        {read_id});
    if (!read) {
      logger()->warn("Read {} not found for extraction retry", read_id);
      return;
    }
    if ((*read)["extraction_status"].as_optional_text() == "full") return;
    const std::int64_t attempt = (*read)["extraction_retry_count"].as_optional_int().value_or(0) + 1;
    if (attempt > MAX_RETRY_ATTEMPTS) return;
    const std::string url = (*read)["url"].as_text();
    logger()->info("Retrying extraction for read {} (attempt {})", read_id, attempt);
    asio::post(fetchers_, [weak = weak_from_this(), read_id, url, attempt] {
      auto self = weak.lock();
      if (!self) return;
      auto article = std::make_shared<extractor::ExtractedArticle>(extractor::extract_article(url));
      self->post_to_loop([read_id, url, attempt, article](ExtractionRetryService& service) {
        service.finish_attempt(read_id, url, attempt, *article);
      });
    });
  } catch (const std::exception& error) {
    record_failure(read_id, error);
  }
}

void ExtractionRetryService::finish_attempt(const std::string& read_id, const std::string& url, std::int64_t attempt,
                                            const extractor::ExtractedArticle& article) {
  try {
    auto connection = factory_();
    database::Transaction transaction(*connection);
    if (!store_extraction(*connection, read_id, article, attempt).changed) return;
    search::sync_fts_in_change(*connection, search::sync_read_fts, read_id);
    transaction.commit();
    if (article.extraction_status == "full") {
      logger()->info("Extraction retry succeeded for read {} (attempt {})", read_id, attempt);
      request_enrichment(read_id, "read");
    } else if (attempt < MAX_RETRY_ATTEMPTS) {
      schedule_retry(read_id);
    } else {
      logger()->warn("Extraction retries exhausted for read {} (status {})", read_id, article.extraction_status);
      report_exhausted(url, attempt, article.extraction_status);
    }
  } catch (const std::exception& error) {
    record_failure(read_id, error);
  }
}

void ExtractionRetryService::record_failure(const std::string& read_id, const std::exception& error) {
  logger()->error("Extraction retry for read {} failed: {}", read_id, error.what());
  try {
    auto connection = factory_();
    const std::string message(utils::truncate_code_points(error.what(), kMaxErrorLength));
    {
      database::Transaction transaction(*connection);
      connection->execute(
          "UPDATE reads SET extraction_last_error = ?,"
          " extraction_retry_count = COALESCE(extraction_retry_count, 0) + 1, extraction_next_retry_at = NULL"
          " WHERE id = ?",
          {message, read_id});
      transaction.commit();
    }
    const auto row = connection->query_one("SELECT extraction_retry_count FROM reads WHERE id = ?", {read_id});
    if (row && (*row)["extraction_retry_count"].as_optional_int().value_or(0) < MAX_RETRY_ATTEMPTS)
      schedule_retry(read_id);
  } catch (const std::exception& bookkeeping_error) {
    logger()->error("Could not record the extraction retry failure of read {}: {}", read_id, bookkeeping_error.what());
  }
}

std::shared_ptr<ExtractionRetryService> init_retry_service(database::ConnectionFactory factory,
                                                           ExtractionRetryService::Options options) {
  auto service = std::make_shared<ExtractionRetryService>(std::move(factory), options);
  slot().store(service);
  return service;
}

std::shared_ptr<ExtractionRetryService> get_retry_service() { return slot().load(); }

}  // namespace zoral::services::content
