// The context briefing's pure parts: budget clamps, recency under the three profiles on an
// injected "now", scores of hits, the greedy budget fill with its stop rule, and the reply.
#include "mcp/context_package.hpp"

#include <gtest/gtest.h>

#include <map>

namespace zoral::test {
namespace {

using namespace std::chrono;

// Noon on the given day, so that times written as 12:00:00 in the cases below lie whole days away
// from it. Local time carries no zone, which keeps the result the same on every machine.
mcp::LocalTime at(int year, unsigned month, unsigned day) {
  return local_days{year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)}} + hours(12);
}

TEST(ContextBudget, ClampsToItsRange) {
  // The budget lies between 1000 and 8000 and is 4000 when none is asked for; a negative number is
  // raised to the minimum like any other small one.
  const std::pair<std::optional<std::int64_t>, std::int64_t> cases[] = {
      {std::nullopt, 4000}, {500, 1000}, {20000, 8000}, {2500, 2500}, {-3, 1000}};
  for (const auto& [asked, budget] : cases) EXPECT_EQ(mcp::context_budget(asked), budget) << asked.value_or(0);
}

TEST(RecencyMultiplier, HalvesPerHalfLifeDownToTheFloor) {
  const auto now = at(2026, 6, 30);
  const auto& balanced = mcp::recency_profile("balanced");
  struct RecencyCase {
    std::optional<std::string> time;
    std::string_view profile;
    double expected;
  };
  // The multiplier is exp(-0.693 * days / half-life), held at the profile's floor. 400 days at a
  // half-life of 90 would give about 0.05, so the floor of 0.5 applies; 100 days at 365 give about
  // 0.83, just above 0.8. A missing or unreadable time gets the floor itself.
  const RecencyCase cases[] = {
      {"2026-06-30T08:00:00", "balanced", 1.0},
      {"2026-04-01 12:00:00+02:00", "balanced", 0.5},  // 90 days; the offset is ignored
      {"2025-05-26T12:00:00", "balanced", 0.5},        // 400 days: the floor
      {"2026-06-16T12:00:00", "recent", 0.5},          // 14 days
      {"2026-03-22T12:00:00", "archival", std::exp(-0.693 * 100 / 365)},  // above its floor of 0.8
      {"2026-07-30T12:00:00", "balanced", std::exp(0.693 * 30 / 90)},  // the future weighs more
      {std::nullopt, "recent", 0.3},
      {"not a time", "archival", 0.8},
  };
  for (const auto& c : cases) {
    // The tolerance covers 0.693 standing in for ln 2, and the four hours of the first case, which
    // would cost about 0.0013.
    EXPECT_NEAR(mcp::recency_multiplier(c.time, mcp::recency_profile(c.profile), now), c.expected, 0.002)
        << c.time.value_or("none") << " " << c.profile;
  }
  // Compares addresses: an unknown profile name returns the very object that "balanced" does.
  EXPECT_EQ(&mcp::recency_profile("eternal"), &balanced);
}

TEST(HitCandidates, ScoreRelevanceTypeAndRecency) {
  auto note = models::search::SearchResultItem::make(models::search::SearchEntityType::note, "n1", "T", "");
  note.timestamp = utils::DateTime{at(2026, 6, 30), std::nullopt};
  note.relevance_score = 0;  // scored as 0.5
  auto person = models::search::SearchResultItem::make(models::search::SearchEntityType::person, "p1", "Ann", "");
  person.relevance_score = 0.9;
  const auto candidates = mcp::hit_candidates({note, person}, mcp::recency_profile("balanced"), at(2026, 6, 30));
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_NEAR(candidates[0].score, 0.5, 1e-9);
  // Relevance 0.9 times the weight 0.3 of a person times the balanced floor 0.5, which makes
  // 0.135.
  EXPECT_NEAR(candidates[1].score, 0.9 * 0.3 * 0.5, 1e-9);  // no time: the floor
  EXPECT_EQ(candidates[1].type, "person");
}

// Runs the fill with excerpts from a map instead of a database. An id the map lacks gives an empty
// excerpt, which stands for an item whose content can't be found.
mcp::ContextPackage fill(std::vector<mcp::ContextCandidate> candidates, const std::map<std::string, mcp::Excerpt>& excerpts,
                         std::int64_t budget = 1000) {
  return mcp::fill_budget(std::move(candidates), "garden", budget, [&](const mcp::ContextCandidate& candidate) {
    const auto found = excerpts.find(candidate.id);
    return found == excerpts.end() ? mcp::Excerpt{} : found->second;
  });
}

TEST(FillBudget, TakesWholeThenShortExcerptsAndStopsAtTheFirstMisfit) {
  const std::string long_words = [] {
    // Repeats a five-letter unit up to 3000 characters, so there is a blank near every possible
    // cut.
    std::string text;
    while (text.size() < 3000) text += "word ";
    return text;
  }();
  const std::map<std::string, mcp::Excerpt> excerpts = {
      {"a", {"A", std::string(600, 'x'), "2026-01-02"}},  // no blank: cut at exactly 500
      {"b", {"B", long_words, "2026-01-01"}},
      {"huge", {std::string(5000, 'h'), "t", ""}},  // not even the short form fits
      {"small", {"S", "tiny", "2026-03-01"}},
  };
  // "gone" has no excerpt and is left out. "huge" doesn't fit and ends the fill, so "small" stays
  // out although it would fit easily; it comes after "huge" both in the list and by score.
  const auto package = fill({{0.9, "note", "a", {}}, {0.5, "person", "gone", {}}, {0.8, "read", "b", {}},
                             {0.4, "note", "huge", {}}, {0.1, "note", "small", {}}},
                            excerpts);
  ASSERT_EQ(package.items.size(), 2u);
  EXPECT_EQ(package.items[0].excerpt, std::string(500, 'x') + "...");
  EXPECT_EQ(package.items[1].id, "b");
  // Cut at a blank, so the last word is whole. For this read the excerpt holds at most 300
  // characters, and 303 with the three dots, where the note above was allowed 500.
  EXPECT_TRUE(package.items[1].excerpt.ends_with("word...")) << package.items[1].excerpt;
  EXPECT_LE(package.items[1].excerpt.size(), 303u);

  // Too little budget for b's whole excerpt: its short form of at most 150 characters goes in.
  const std::map<std::string, mcp::Excerpt> wide = {{"w", {"W", long_words.substr(0, 300), "d"}}};
  const auto tight = fill({{1, "read", "w", {}}}, wide, 60);
  ASSERT_EQ(tight.items.size(), 1u);
  // 150 characters and the three dots.
  EXPECT_LE(tight.items[0].excerpt.size(), 153u);
  EXPECT_TRUE(tight.items[0].excerpt.ends_with("...")) << tight.items[0].excerpt;
}

TEST(ComposeContext, GroupsByTypeWithCountsAndDateRange) {
  // The read is given first, yet the reply puts notes before articles. n2 has no date, so it
  // prints an empty pair of asterisks and doesn't affect the date range.
  mcp::ContextPackage package;
  package.items = {{"read", "r1", "Guide (a.example)", "Sum.", "2026-01-05"},
                   {"note", "n1", "Plan", "", "2026-02-01"},
                   {"note", "n2", "Idea", "Text", ""}};
  package.tokens = 42;
  // The last argument is the number of items consulted, which is separate from the 3 that were
  // included.
  EXPECT_EQ(mcp::compose_context("garden", package, 7),
            "# Context: garden\n\n*3 items included (from 7 consulted) | ~42 tokens | Date range: 2026-01-05 to "
            "2026-02-01*\n\n\n## Notes (2)\n\n### Plan\n*2026-02-01* | ID: `n1`\n\n### Idea\n** | ID: `n2`\nText\n\n"
            "\n## Articles (1)\n\n### Guide (a.example)\n*2026-01-05* | ID: `r1`\nSum.\n\n---\n"
            "Use `get_note`, `get_read`, or `get_find` with an ID to get full content. Use `get_related_content` to "
            "explore connections.");
  EXPECT_EQ(mcp::compose_context("garden", {}, 3), "No relevant content found for 'garden'.");
}

}  // namespace
}  // namespace zoral::test
