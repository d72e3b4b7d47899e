// How keyword hits are weighed and ordered: recency intent of a query, the hybrid score of
// relevance, recency and match count, the sort orders, and the status of a calendar event.
// Pure functions; the clock is a parameter wherever the answer depends on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "models/search/search.hpp"

namespace zoral::services::search {

using SystemTime = std::chrono::system_clock::time_point;

// 0.3 when the text asks for recent things ("latest", "this week", "new" in any word...), else 0.15.
double detect_recency_intent(std::string_view text);

// |r| / (|r| + 1) for an FTS5 rank r, 0.5 without one.
double bm25_relevance(std::optional<double> bm25_rank);

// The hybrid score between 0 and 1: relevance, recency with a half-life of 90 days (a time
// without offset counts as UTC; no time counts 0.5) and a bonus per match source (an empty
// count counts as one).
double calculate_hybrid_score(std::optional<double> bm25_rank, const std::optional<utils::DateTime>& time,
                              std::size_t match_sources = 1,
                              double recency_weight = models::search::kDefaultRecencyWeight,
                              SystemTime now = std::chrono::system_clock::now());

// Stable: equal keys keep their order. Relevance: highest score first, no score counting 0;
// dates: by the instant the timestamp names (without an offset, by its type's rule), hits
// without one last in both directions.
std::vector<models::search::SearchResultItem> sort_results(
    std::vector<models::search::SearchResultItem> items,
    models::search::SearchSort sort_by = models::search::SearchSort::relevance);

// "past", "happening" or "upcoming"; "past" when either time is missing.
std::string_view event_status(const std::optional<utils::DateTime>& start, const std::optional<utils::DateTime>& end,
                              SystemTime now = std::chrono::system_clock::now());

}  // namespace zoral::services::search
