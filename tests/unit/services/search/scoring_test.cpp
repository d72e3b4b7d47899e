// The hybrid score's worked examples and time readings, recency intent, the three sort orders
// with missing scores and times, and the status of calendar events around their times.
#include "services/search/scoring.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "services/search/query.hpp"

namespace zoral::services::search {
namespace {

using models::search::SearchResultItem;
using models::search::SearchSort;

// The text must be a valid time, since the parse result is used unchecked. Subtracting the offset
// from the local time gives UTC: 05:00 at +05:00 becomes 00:00Z. A text without an offset is taken
// as UTC.
SystemTime instant(const char* text) {
  const auto time = models::search::parse_search_time(text);
  const auto local = time->local.time_since_epoch() - time->utc_offset.value_or(std::chrono::seconds{0});
  return SystemTime{std::chrono::duration_cast<SystemTime::duration>(local)};
}

// Exactly 90 days after 2026-01-01 (31 + 28 + 31). Recency halves every 90 days, so a time on that
// date has a recency of 0.5.
const SystemTime kNow = instant("2026-04-01T00:00:00Z");

// One match source throughout, so callers vary just the time, the rank and the recency weight.
double score_at(const char* time, std::optional<double> rank = std::nullopt, double weight = 0.15) {
  return calculate_hybrid_score(rank, models::search::parse_search_time(time), 1, weight, kNow);
}

// The score is text x (0.9 - weight) + recency x weight + 0.1 x bonus. One source gives a bonus of
// 0.33, hence 0.033. A missing rank and a missing time each count as 0.5, which gives 0.375 +
// 0.075 + 0.033 = 0.483. Raising the recency weight to 0.3 takes the difference from the text
// share, so the weights still add up to 1.
TEST(HybridScore, WorkedExamples) {
  EXPECT_NEAR(score_at("2026-01-01T00:00:00Z", -3.0), 0.75 * 0.75 + 0.5 * 0.15 + 0.033, 1e-9);  // 0.6705
  EXPECT_NEAR(calculate_hybrid_score(std::nullopt, std::nullopt, 1, 0.15, kNow), 0.483, 1e-9);
  EXPECT_NEAR(score_at("2026-01-01T00:00:00Z", -3.0, 0.3), 0.75 * 0.6 + 0.5 * 0.3 + 0.033, 1e-9);
  // A time in the future is as recent as now; match sources cap the bonus at 1.0 and count at least 1.
  EXPECT_NEAR(score_at("2026-06-01T00:00:00Z"), 0.5 * 0.75 + 1.0 * 0.15 + 0.033, 1e-9);
  EXPECT_NEAR(calculate_hybrid_score(std::nullopt, std::nullopt, 0, 0.15, kNow), 0.483, 1e-9);
  EXPECT_NEAR(calculate_hybrid_score(std::nullopt, std::nullopt, 4, 0.15, kNow), 0.5 * 0.9 + 0.1, 1e-9);
}

// The last time is 2026-01-01T23:00Z, 89 days and 1 hour before now. The tight tolerance would
// reject an age of 89.04 days, so the part of a day must be dropped before the decay is worked
// out.
TEST(HybridScore, TimesWithoutOffsetCountAsUtcAndAgeIsInWholeDays) {
  const double ninety_days = score_at("2026-01-01T00:00:00Z");
  for (const char* same_instant : {"2026-01-01T05:00:00+05:00", "2026-01-01 00:00:00", "2026-01-01"})
    EXPECT_NEAR(score_at(same_instant), ninety_days, 1e-12) << same_instant;
  // 89 days and 1 hour count as 89 days.
  EXPECT_NEAR(score_at("2026-01-02T01:00:00+02:00"), 0.5 * 0.75 + std::pow(0.5, 89.0 / 90.0) * 0.15 + 0.033, 1e-12);
}

TEST(RecencyIntent, RecentWordsAnywhereInTheText) {
  // Words are matched as parts of the text, without regard to case: "renewal" counts because it
  // contains "new". "last year" names a past period and keeps the ordinary weight.
  const std::pair<const char*, double> cases[] = {{"what's new", 0.3},  {"renewal plans", 0.3},
                                                  {"LATEST memo", 0.3}, {"notes from yesterday", 0.3},
                                                  {"budget", 0.15},     {"", 0.15},
                                                  {"last year", 0.15}};
  for (const auto& [text, weight] : cases) EXPECT_EQ(detect_recency_intent(text), weight) << text;
  EXPECT_EQ(parse_query_string("type:note newest plan").recency_weight, 0.3);
}

// A null time leaves the timestamp unset, which is how the untimed items are made.
SearchResultItem item(const char* id, std::optional<double> score, const char* time) {
  SearchResultItem hit;
  hit.id = id;
  hit.relevance_score = score;
  if (time) hit.timestamp = models::search::parse_search_time(time);
  return hit;
}

std::vector<std::string> ids(const std::vector<SearchResultItem>& items) {
  std::vector<std::string> result;
  for (const auto& hit : items) result.push_back(hit.id);
  return result;
}

// The input order is mixed so that a tie resolved by anything but position would show. Ascending
// is not the reverse of descending: in both, items without a time stay at the end, and "new" stays
// ahead of "same-new".
TEST(SortResults, MissingScoresAndTimesComeLastAndTiesKeepTheirOrder) {
  const std::vector<SearchResultItem> hits = {item("person-a", std::nullopt, nullptr),
                                              item("old", 0.4, "2025-01-01T00:00:00Z"),
                                              item("untimed", 0.9, nullptr),
                                              item("new", 0.4, "2026-03-01T00:00:00Z"),
                                              item("person-b", std::nullopt, "2026-02-01"),
                                              item("same-new", 0.1, "2026-03-01T00:00:00Z")};
  // "old" stays ahead of "new" at 0.4 because the later time does not break a tie, and "person-b"
  // gains nothing from having a time.
  EXPECT_EQ(ids(sort_results(hits, SearchSort::relevance)),
            (std::vector<std::string>{"untimed", "old", "new", "same-new", "person-a", "person-b"}));
  EXPECT_EQ(ids(sort_results(hits, SearchSort::date_desc)),
            (std::vector<std::string>{"new", "same-new", "person-b", "old", "person-a", "untimed"}));
  EXPECT_EQ(ids(sort_results(hits, SearchSort::date_asc)),
            (std::vector<std::string>{"old", "person-b", "new", "same-new", "person-a", "untimed"}));
}

// Notes written before and after a move from Kiritimati (+14) to Los Angeles (-8): the later
// note's text sorts first, its instant last.
TEST(SortResults, DatesSortByTheInstantTheTimeNamesNotByItsText) {
  const std::vector<SearchResultItem> hits = {item("earlier", 0.5, "2026-03-01T08:00:00+14:00"),   // 02-28 18:00Z
                                              item("later", 0.5, "2026-02-28T12:00:00-08:00")};    // 02-28 20:00Z
  EXPECT_EQ(ids(sort_results(hits, SearchSort::date_desc)), (std::vector<std::string>{"later", "earlier"}));
  EXPECT_EQ(ids(sort_results(hits, SearchSort::date_asc)), (std::vector<std::string>{"earlier", "later"}));
}

TEST(EventStatus, AllDayEventAroundItsDay) {
  // Plain dates stand for midnight UTC and the end is the day after the event, so the event covers
  // the whole of 6 January.
  const auto start = models::search::parse_search_time("2026-01-06");
  const auto end = models::search::parse_search_time("2026-01-07");
  EXPECT_EQ(event_status(start, end, instant("2026-01-06T12:00:00Z")), "happening");
  EXPECT_EQ(event_status(start, end, instant("2026-01-05T23:59:59Z")), "upcoming");
  EXPECT_EQ(event_status(start, end, instant("2026-01-07T00:00:01Z")), "past");
  // Without an end there is no span in which the event could be happening, so it is past once its
  // start has gone by.
  EXPECT_EQ(event_status(start, std::nullopt, instant("2026-01-06T12:00:00Z")), "past");
}

}  // namespace
}  // namespace zoral::services::search
