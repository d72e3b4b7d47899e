// The background and manual extraction of inbox reads, and the enrichment that follows the
// background one.
#include "services/inbox/extraction_batch.hpp"

#include <cmath>
#include <optional>
#include <thread>

#include "log/log.hpp"
#include "models/content_types.hpp"
#include "runtime/startup_threads.hpp"
#include "services/ai/enrichment.hpp"
#include "services/content/content_rows.hpp"
#include "services/content/reads.hpp"
#include "services/index/fts.hpp"
#include "services/settings/ai_settings.hpp"
#include "utils/json.hpp"

namespace zoral::services::inbox {
namespace {

using database::Connection;
using Clock = std::chrono::steady_clock;

// Caps one manual request, which fetches its pages one after another while the caller waits for
// the answer.
constexpr std::int64_t kManualBatchSize = 10;
constexpr std::chrono::seconds kManualEnrichmentDelay{5};
// Reads the inbox stored whose article is not in yet; reads saved in the app have no source.
constexpr std::string_view kWaitingForExtraction =
    " FROM reads WHERE is_deleted = 0 AND source != 'manual' AND extraction_status = 'failed'";

auto extraction_batch_logger() { return log::get("zoral.services.inbox.extraction"); }

// Rounds to hundredths for the JSON answers: 1.23456 s becomes 123.456, then 123, then 1.23. The
// steady clock keeps a change of the system time out of the result.
double seconds_since(Clock::time_point started) {
  const std::chrono::duration<double> elapsed = Clock::now() - started;
  return std::round(elapsed.count() * 100) / 100;
}

std::optional<std::string> live_read_url(Connection& connection, const std::string& read_id) {
  const auto row = connection.query_one("SELECT url FROM reads WHERE id = ? AND is_deleted = 0", {read_id});
  if (!row) return std::nullopt;
  return row->text("url");
}

// Callers need both parts: the status is logged or answered, and only a stored article with status
// "full" goes on to enrichment.
struct Extraction {
  extractor::ExtractedArticle article;
  bool stored = false;  // false when the read was deleted during the fetch
};

// Fetches the page, then stores what was extracted into the live read with its index row in one
// commit (the write lock is not held during the fetch).
Extraction extract_into_read(Connection& connection, const std::string& read_id, const std::string& url,
                             const extractor::FetchSettings& fetch) {
  Extraction extraction{extractor::extract_article(url, fetch)};
  database::Transaction transaction(connection);
  extraction.stored = content::store_extraction(connection, read_id, extraction.article).changed;
  // A read that was not changed must not get an index row, or the search would find a deleted
  // read. Row and index share the transaction, so neither is committed without the other.
  if (extraction.stored) index::sync_fts_in_change(connection, index::sync_read_fts, read_id);
  transaction.commit();
  return extraction;
}

// One read of the background batch; true when its article is full and it may be enriched.
bool extract_in_background(const std::filesystem::path& database, const std::string& read_id,
                           const extractor::FetchSettings& fetch) {
  auto connection = database::open_connection(database, Connection::Mode::read_write_existing);
  // The URL is looked up only when the read's turn comes, because earlier fetches can take long
  // enough for the user to delete it.
  const auto url = live_read_url(*connection, read_id);
  if (!url) {
    extraction_batch_logger()->warn("Read {} no longer exists; its extraction is skipped", read_id);
    return false;
  }
  const Extraction extraction = extract_into_read(*connection, read_id, *url, fetch);
  // The second check for a deletion: the read was live at the lookup above, but the fetch left
  // time for it to go.
  if (!extraction.stored) {
    extraction_batch_logger()->warn("Read {} was deleted during its extraction", read_id);
    return false;
  }
  extraction_batch_logger()->info("Extracted read {}: {}", read_id, extraction.article.extraction_status);
  // Any other status is stored too, but keeps the read out of the list that extract_all hands to
  // the enrichment.
  return extraction.article.extraction_status == "full";
}

std::vector<std::string> extract_all(const std::filesystem::path& database, const std::vector<std::string>& read_ids,
                                     const extractor::FetchSettings& fetch) {
  std::vector<std::string> full;
  for (const auto& read_id : read_ids) {
    // The try sits inside the loop so that one failing page costs only its own read. That read is
    // left out of the returned list, which keeps the order of read_ids.
    try {
      if (extract_in_background(database, read_id, fetch)) full.push_back(read_id);
    } catch (const std::exception& error) {
      extraction_batch_logger()->error("Extraction of read {} failed: {}", read_id, error.what());
    }
  }
  return full;
}

bool ai_switched_on(const models::ai::AiSettings& settings) {
  const auto found = settings.find("ai_enabled");
  // A missing setting counts as on; only a stored value that is_on rejects switches AI off.
  return found == settings.end() || models::ai::is_on(found->second);
}

void log_enrichment(const std::string& read_id, const ai::EnrichmentResult& result) {
  // The keys are tested before they are read, since operator[] on a const JSON object needs an
  // existing key. Values are dumped as JSON because they need not be strings; without
  // "auto_applied" the last branch logs an empty array.
  if (result.contains("error"))
    extraction_batch_logger()->warn("Enrichment of read {} failed: {}", read_id, utils::dump_spaced_ascii(result["error"]));
  else if (result.contains("skipped"))
    extraction_batch_logger()->info("Enrichment of read {} skipped: {}", read_id,
                   utils::dump_spaced_ascii(result.value("reason", nlohmann::ordered_json(""))));
  else
    extraction_batch_logger()->info("Enriched read {}; applied automatically: {}", read_id,
                   utils::dump_spaced_ascii(result.value("auto_applied", nlohmann::ordered_json::array())));
}

// Tells enrich_all whether to go on: stop drops all remaining reads, next covers both an enriched
// and a skipped read.
enum class BatchStep { next, stop };

BatchStep enrich_in_background(const std::filesystem::path& database, const std::string& read_id) {
  auto connection = database::open_connection(database, Connection::Mode::read_write_existing);
  // Settings are read again for each read, so a switch flipped during the batch takes effect at
  // the next one.
  const auto settings = settings::get_ai_settings(*connection);
  if (!ai_switched_on(settings)) {
    extraction_batch_logger()->info("AI is switched off; the enrichment of synced reads stops");
    return BatchStep::stop;
  }
  // Unlike the general AI switch this skips one read only; the batch goes on and picks up the rest
  // if summaries are switched back on meanwhile.
  if (!settings::is_feature_enabled(settings, "reads_summary_suggest")) {
    extraction_batch_logger()->info("Read summaries are switched off; read {} is not enriched", read_id);
    return BatchStep::next;
  }
  log_enrichment(read_id, ai::enrich_read(*connection, read_id));
  return BatchStep::next;
}

void enrich_all(const std::filesystem::path& database, const std::vector<std::string>& read_ids,
                const ExtractionBatchOptions& options) {
  std::this_thread::sleep_for(options.before_enrichment);
  for (std::size_t i = 0; i < read_ids.size(); ++i) {
    // The pause comes before every read but the first, also after a skipped or failed one. Three
    // reads with the default options wait 5 + 3 + 3 = 11 seconds in total, besides the enrichments
    // themselves.
    if (i > 0) std::this_thread::sleep_for(options.between_enrichments);
    try {
      if (enrich_in_background(database, read_ids[i]) == BatchStep::stop) return;
    } catch (const std::exception& error) {
      extraction_batch_logger()->error("Enrichment of read {} failed: {}", read_ids[i], error.what());
    }
  }
}

// The manual counterpart of extract_in_background: it works on the caller's connection and turns
// an exception into a result entry, so the other reads of the request still get their answers.
nlohmann::ordered_json extract_now(Connection& connection, const std::string& read_id, const std::string& url,
                                   const extractor::FetchSettings& fetch) {
  const auto started = Clock::now();
  try {
    const Extraction extraction = extract_into_read(connection, read_id, url, fetch);
    const std::string& status = extraction.article.extraction_status;
    // Runs after extract_into_read has committed. A read deleted during its fetch is still
    // answered with the article's status, but no enrichment is requested for it.
    if (extraction.stored && status == "full") content::request_enrichment(read_id, models::content_types::read.name, kManualEnrichmentDelay);
    return {{"id", read_id}, {"status", status}, {"time", seconds_since(started)}};
  } catch (const std::exception& error) {
    extraction_batch_logger()->error("Extraction of read {} failed: {}", read_id, error.what());
    return {{"id", read_id}, {"status", "error"}, {"error", error.what()}, {"time", seconds_since(started)}};
  }
}

}  // namespace

// This is the default of both ExtractionBatchOptions::fetch and process_pending_extractions. A
// caller that passes its own FetchSettings replaces the address check as well and has to set it
// again.
extractor::FetchSettings inbox_fetch_settings() {
  extractor::FetchSettings settings;
  settings.address_allowed = http::is_public_address;
  return settings;
}

void run_extraction_batch(const std::filesystem::path& database, const std::vector<std::string>& read_ids,
                          const ExtractionBatchOptions& options) {
  extraction_batch_logger()->info("Extracting {} synced read(s)", read_ids.size());
  const auto full = extract_all(database, read_ids, options.fetch);
  // With no full article the thread ends here, without the wait that precedes the first
  // enrichment.
  if (!full.empty()) enrich_all(database, full, options);
}

void start_extraction_batch(std::filesystem::path database, std::vector<std::string> read_ids,
                            ExtractionBatchOptions options) {
  // The thread can outlive the caller, so path, ids and options are moved into the lambda;
  // captured references would dangle. It takes a path instead of a connection for the same reason.
  runtime::launch_daemon("inbox extraction",
                         [database = std::move(database), read_ids = std::move(read_ids),
                          options = std::move(options)] { run_extraction_batch(database, read_ids, options); });
}

std::int64_t count_pending_extractions(Connection& connection) {
  // COUNT(*) without GROUP BY gives one row even for an empty table, so the result can be
  // dereferenced. The condition is shared with process_pending_extractions, which keeps the count
  // and the manual batch in agreement.
  return (*connection.query_one("SELECT COUNT(*) AS n" + std::string(kWaitingForExtraction)))["n"].as_int();
}

nlohmann::ordered_json process_pending_extractions(Connection& connection, const extractor::FetchSettings& fetch) {
  const auto reads = connection.query(
      "SELECT id, url" + std::string(kWaitingForExtraction) + " ORDER BY created_at DESC LIMIT ?", {kManualBatchSize});
  if (reads.empty()) return {{"message", "No items pending extraction"}, {"count", 0}};
  const auto started = Clock::now();
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& read : reads)
    results.push_back(extract_now(connection, read["id"].as_text(), read.text("url").value_or(""), fetch));
  // The count covers failed reads too: ten reads of which three threw still give "Processed 10
  // items", and the failures show only in their own results entries.
  return {{"message", "Processed " + std::to_string(reads.size()) + " items"},
          {"count", reads.size()},
          {"total_time", seconds_since(started)},
          {"results", std::move(results)}};
}

}  // namespace zoral::services::inbox
