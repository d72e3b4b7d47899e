// The articles of reads that arrived through the extension's inbox: the background batch that
// extracts them one after another and then asks for their AI summaries, the manual batch of
// POST /api/sync/process-extractions, and the count of those still waiting. Each read is handled
// on a short-lived connection of its own; touches the reads table, its full-text index, the AI
// settings and the cloud service (through enrich_read).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "extractor/article_extractor.hpp"

namespace zoral::services::inbox {

// Inbox URLs come from outside: their pages are never fetched from this machine's own addresses,
// whose replies would be stored as content and sent to the cloud service for a summary.
extractor::FetchSettings inbox_fetch_settings();

struct ExtractionBatchOptions {
  std::chrono::milliseconds before_enrichment{5000};    // after the last extraction
  std::chrono::milliseconds between_enrichments{3000};  // not after the last read
  extractor::FetchSettings fetch = inbox_fetch_settings();
};

// Extracts the article of every read in order (a read gone meanwhile is skipped with a warning),
// then enriches those whose extraction was "full": stopped when AI is switched off, a read
// skipped while read summaries are. Each read uses its own connection to `database`. Blocking;
// errors on one read are logged and the next one follows.
void run_extraction_batch(const std::filesystem::path& database, const std::vector<std::string>& read_ids,
                          const ExtractionBatchOptions& options);
// The same on a daemon thread of its own; returns at once.
void start_extraction_batch(std::filesystem::path database, std::vector<std::string> read_ids,
                            ExtractionBatchOptions options);

// Live reads whose source is set and not "manual" and whose extraction_status is "failed".
std::int64_t count_pending_extractions(database::Connection& connection);

// Extracts the 10 newest of those reads now (an empty stored title takes the extracted one) and
// asks the enrichment service to enrich the full ones after 5 s. Answers
// {message, count, total_time, results: [{id, status, time} or {id, status: "error", error, time}]},
// or {message: "No items pending extraction", count: 0}.
nlohmann::ordered_json process_pending_extractions(database::Connection& connection,
                                                   const extractor::FetchSettings& fetch = inbox_fetch_settings());

}  // namespace zoral::services::inbox
