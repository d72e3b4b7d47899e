// The hybrid score and the orders of keyword hits.
#include "services/search/scoring.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "utils/stored_time.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

// The weight of age when the query asks for recent items; with the bonus share of 0.1 it leaves
// 0.6 for the keyword match.
constexpr double kRecentWeight = 0.3;
constexpr double kMatchBonusShare = 0.1;
constexpr double kBonusPerSource = 0.33;
constexpr double kHalfLifeDays = 90.0;
constexpr double kUnknown = 0.5;

// Must stay in lower case, since they are searched for in lowered text.
constexpr std::array<std::string_view, 11> kRecencyPhrases = {"last week", "this week", "last month", "this month",
                                                              "new",       "today",     "latest",     "newest",
                                                              "recent",    "recently",  "yesterday"};

// Subtracts the offset to get UTC, so 12:00 at +02:00 becomes 10:00; a time without an offset is
// read as UTC.
SystemTime instant_of(const utils::DateTime& time) {
  const auto since_epoch = time.local.time_since_epoch() - time.utc_offset.value_or(std::chrono::seconds{0});
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(since_epoch)};
}

// Halves every 90 whole days: 1.0 today, 0.5 after 90 days, 0.25 after 180. Future times are held
// at day 0, so they can't exceed 1.0; a missing time gets the neutral 0.5.
double recency(const std::optional<utils::DateTime>& time, SystemTime now) {
  if (!time) return kUnknown;
  const auto age = now - instant_of(*time);
  const auto days = std::max<std::int64_t>(0, std::chrono::floor<std::chrono::days>(age).count());
  return std::pow(0.5, static_cast<double>(days) / kHalfLifeDays);
}

}  // namespace

double detect_recency_intent(std::string_view text) {
  const std::string lowered = utils::lower_text(text);
  // A substring test, not a word test: "new" also matches inside "news".
  const bool recent = std::any_of(kRecencyPhrases.begin(), kRecencyPhrases.end(),
                                  [&](std::string_view phrase) { return lowered.find(phrase) != std::string::npos; });
  return recent ? kRecentWeight : models::search::kDefaultRecencyWeight;
}

// Only the size of the rank counts, as SQLite's bm25 gives negative ranks for matches. The result
// stays below 1: -4 gives 4 / 5 = 0.8, and 0 gives 0.
double bm25_relevance(std::optional<double> bm25_rank) {
  if (!bm25_rank) return kUnknown;
  const double magnitude = std::abs(*bm25_rank);
  return magnitude / (magnitude + 1.0);
}

// The three weights add up to 1, so the score stays within 0 to 1 while recency_weight is between
// 0 and 0.9. Rank -4, age 90 days, two sources and weight 0.3 give 0.8 * 0.6 + 0.5 * 0.3 + 0.66 *
// 0.1 = 0.696.
double calculate_hybrid_score(std::optional<double> bm25_rank, const std::optional<utils::DateTime>& time,
                              std::size_t match_sources, double recency_weight, SystemTime now) {
  // Zero sources count as one; three give 0.99 and four or more are capped at 1.
  const double bonus = std::min(kBonusPerSource * static_cast<double>(std::max<std::size_t>(match_sources, 1)), 1.0);
  return bm25_relevance(bm25_rank) * (1.0 - recency_weight - kMatchBonusShare) + recency(time, now) * recency_weight +
         bonus * kMatchBonusShare;
}

namespace {

// How each type's timestamp reads without an offset: events keep calendar times, people the
// database clock's UTC, the user's content its local time (utils/stored_time.hpp).
utils::Offsetless offsetless_rule(models::search::SearchEntityType type) {
  switch (type) {
    case models::search::SearchEntityType::event: return utils::Offsetless::calendar;
    case models::search::SearchEntityType::person: return utils::Offsetless::utc;
    default: return utils::Offsetless::local;
  }
}

std::optional<utils::Instant> instant_of(const models::search::SearchResultItem& item) {
  const auto text = item.timestamp_text();
  if (!text) return std::nullopt;
  return utils::stored_instant(*text, offsetless_rule(item.type));
}

}  // namespace

std::vector<models::search::SearchResultItem> sort_results(std::vector<models::search::SearchResultItem> items,
                                                           models::search::SearchSort sort_by) {
  if (sort_by == models::search::SearchSort::relevance) {
    // Stable, so equal scores keep their incoming order; a missing score ranks as 0.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.relevance_score.value_or(0.0) > b.relevance_score.value_or(0.0);
    });
    return items;
  }
  // The instant of each timestamp once, beside its item; hits without one sort last either way.
  std::vector<std::pair<std::optional<utils::Instant>, std::size_t>> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(instant_of(items[i]), i);
  const bool newest_first = sort_by == models::search::SearchSort::date_desc;
  std::stable_sort(keys.begin(), keys.end(), [newest_first](const auto& a, const auto& b) {
    // Two hits without an instant compare as equal, which keeps the ordering valid for the sort
    // and leaves them in incoming order.
    if (!a.first || !b.first) return a.first.has_value() && !b.first.has_value();
    return newest_first ? *a.first > *b.first : *a.first < *b.first;
  });
  std::vector<models::search::SearchResultItem> sorted;
  sorted.reserve(items.size());
  // Each index occurs once in keys, so no item is moved from twice.
  for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
  return sorted;
}

std::string_view event_status(const std::optional<utils::DateTime>& start, const std::optional<utils::DateTime>& end,
                              SystemTime now) {
  if (!start || !end) return "past";
  // Tested before the start, so an ended event is never "happening"; one ending exactly now is not
  // yet past.
  if (instant_of(*end) < now) return "past";
  if (instant_of(*start) <= now) return "happening";
  return "upcoming";
}

}  // namespace zoral::services::search
