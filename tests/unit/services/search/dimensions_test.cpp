// Multi-dimensional search on a migrated database: merging per item, the folder, tag and domain
// dimensions (Unicode lower case, wildcards, a missing AI tag table), which types are searched,
// the OR of several terms and the order of the answer.
#include "services/search/dimensions.hpp"

#include <gtest/gtest.h>

#include "services/index/fts.hpp"
#include "support/search_store.hpp"

namespace zoral::services::search {
namespace {

using models::search::SearchEntityType;
using models::search::SearchQuery;
using models::search::SearchResultItem;
using test::SearchStore;

// Title and preview are the same for every hit, so the merging tests can tell hits apart only by
// type, id, source and score. Hits from the folder, tag and domain dimensions are made without a
// score.
SearchResultItem hit(SearchEntityType type, const std::string& id, const char* source, std::optional<double> score = {}) {
  auto item = SearchResultItem::make(type, id, "T", "p");
  item.match_source = source;
  item.relevance_score = score;
  return item;
}

// Items are matched by type and id together. The first hit supplies the score, so n1 keeps 0.8 and
// not 0.1, and later hits add only a source that is not yet listed.
TEST(MergeResults, KeepsTheFirstHitOfEachItemWithEveryDimensionThatFoundIt) {
  const auto merged = merge_results(
      {hit(SearchEntityType::note, "n1", "content", 0.8), hit(SearchEntityType::note, "n1", "content", 0.1),
       hit(SearchEntityType::read, "n1", "content", 0.5)},
      {hit(SearchEntityType::note, "n1", "folder"), hit(SearchEntityType::read, "r2", "domain"),
       hit(SearchEntityType::read, "r2", "tag")});
  // ASSERT because the lines below index into the result.
  ASSERT_EQ(merged.size(), 3U);
  EXPECT_EQ(merged[0].match_sources, (std::vector<std::string>{"content", "folder"}));
  EXPECT_EQ(merged[0].relevance_score, 0.8);
  EXPECT_EQ(merged[1].type, SearchEntityType::read);  // same id, other type: another item
  EXPECT_EQ(merged[2].id, "r2");
  EXPECT_EQ(merged[2].match_sources, (std::vector<std::string>{"domain", "tag"}));
  EXPECT_FALSE(merged[2].relevance_score);
}

// SearchStore brings the database and the helpers that fill it, and this class adds the two ways
// of asking. An empty list of types leaves the choice of types to the search.
class DimensionsTest : public ::testing::Test, public SearchStore {
 protected:
  models::search::SearchResponse run(const std::string& text, std::optional<std::vector<std::string>> terms = {},
                                     std::vector<SearchEntityType> types = {}) {
    SearchQuery query;
    query.query = text;
    query.types = std::move(types);
    return multi_dimensional_search(*db, query, terms);
  }
  // Returns a reference into the response, so pass a named one that lives as long as the reference
  // is used, not the result of run() directly.
  const SearchResultItem& find(const models::search::SearchResponse& response, const std::string& id) {
    for (const auto& item : response.results)
      if (item.id == id) return item;
    // There is nothing to refer to without a hit, and the exception fails the test with the
    // missing id.
    throw std::runtime_error("no hit " + id);
  }
};

// Every item reaches "budget" by a different way: text and folder, folder alone, domain, and a tag
// that merely contains the word. The dates fall in the order of creation, so the answer lists them
// in that order.
TEST_F(DimensionsTest, EachDimensionFindsItsItemsOnceWithEveryWayTheyWereFound) {
  folder("f-budget", "Budget 2026");
  note("n-both", "budget review", "2026-01-05", "f-budget");
  note("n-folder", "numbers only", "2026-01-04", "f-budget");
  read("r-domain", "Some article", "2026-01-03", "budget.example.com");
  note("n-tag", "plain words", "2026-01-02");
  tag("note", "n-tag", "budgeting");
  note("n-gone", "budget gone", "2026-01-06", "f-budget");
  // This note matches by text and by folder and is the newest, so it would come first if either
  // dimension overlooked the deletion.
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n-gone'");

  const auto response = run("budget");
  EXPECT_EQ(ids(response.results), (std::vector<std::string>{"n-both", "n-folder", "r-domain", "n-tag"}));
  const auto& both = find(response, "n-both");
  EXPECT_EQ(both.match_sources, (std::vector<std::string>{"content", "folder"}));
  EXPECT_TRUE(both.relevance_score);
  EXPECT_EQ(both.folder_name, "Budget 2026");
  const auto& domain = find(response, "r-domain");
  EXPECT_EQ(domain.match_source, "domain");
  EXPECT_EQ(domain.match_sources, std::vector<std::string>{"domain"});
  // Relevance comes from the content search. An item found by its domain alone has no score, and
  // the order by date does not need one.
  EXPECT_FALSE(domain.relevance_score);
  EXPECT_EQ(find(response, "n-tag").match_sources, std::vector<std::string>{"tag"});
}

// SQLite's own lower() folds ASCII letters only, so "Ü" and "É" need a comparison that knows
// Unicode.
TEST_F(DimensionsTest, NamesCompareInUnicodeLowerCaseAndWildcardsMatchEveryName) {
  folder("f-ueber", "Über");
  folder("f-misc", "Misc");
  note("n-ueber", "x", "2026-01-05", "f-ueber");
  note("n-misc", "y", "2026-01-04", "f-misc");
  note("n-ai", "z", "2026-01-03");
  EXPECT_EQ(ids(search_by_folder_name(*db, "über", SearchEntityType::note, {}, {})), std::vector<std::string>{"n-ueber"});
  // The percent sign acts as a wildcard and matches both folder names. The note without a folder
  // has no name to match and stays out.
  EXPECT_EQ(ids(search_by_folder_name(*db, "%", SearchEntityType::note, {}, {})),
            (std::vector<std::string>{"n-ueber", "n-misc"}));
  // Without the enrichment table there are no AI tags; with it, they count.
  EXPECT_TRUE(search_by_tags(*db, "ÉTÉ", SearchEntityType::note, {}, {}).empty());
  ai_tag("note", "n-ai", "été");
  EXPECT_EQ(ids(search_by_tags(*db, "ÉTÉ", SearchEntityType::note, {}, {})), std::vector<std::string>{"n-ai"});
  // The date is a lower bound: the note in Misc is from the day before and drops out although its
  // folder matches.
  EXPECT_EQ(ids(search_by_folder_name(*db, "misc", SearchEntityType::note, "2026-01-05", {})), std::vector<std::string>{});
}

TEST_F(DimensionsTest, BlankTextSearchesContentOnlyAndDigestsOnlyWhenNamed) {
  folder("f1", "Anything");
  note("n1", "first", "2026-01-05", "f1");
  db->execute("INSERT INTO digests (id, headline, content, generated_at, status) VALUES"
              " ('d1', 'Weekly', 'first digest', '2026-01-06T10:00:00Z', 'delivered')");
  // The digest was inserted by SQL, so its search index row has to be made by hand before it can
  // be found.
  index::sync_digest_fts(*db, "d1");

  const auto blank = run("");
  // An empty text would match any folder name, so the name dimensions are skipped. The note is
  // listed without a match source, since nothing was matched.
  EXPECT_EQ(ids(blank.results), std::vector<std::string>{"n1"});
  EXPECT_TRUE(blank.results[0].match_sources.empty());
  // The digest contains "first" too but is left out until its type is asked for by name.
  EXPECT_EQ(ids(run("first").results), std::vector<std::string>{"n1"});
  EXPECT_EQ(ids(run("first", {}, {SearchEntityType::digest, SearchEntityType::note}).results),
            (std::vector<std::string>{"d1", "n1"}));
}

// Separate terms are alternatives, while several words in one query must all occur: the same two
// words find three notes one way and one the other.
TEST_F(DimensionsTest, SeveralTermsFindAnyOfThemAndTheAnswerIsNewestFirst) {
  note("n-alpha", "alpha only", "2026-01-03");
  note("n-beta", "beta only", "2026-01-05");
  note("n-both", "alpha beta", "2026-01-04");
  EXPECT_EQ(ids(run("", std::vector<std::string>{"alpha", "beta"}).results),
            (std::vector<std::string>{"n-beta", "n-both", "n-alpha"}));
  EXPECT_EQ(ids(run("alpha beta").results), std::vector<std::string>{"n-both"});
  SearchQuery oldest;
  oldest.query = "only";
  oldest.sort_by = models::search::SearchSort::date_asc;
  // "only" is missing from n-both, so two notes remain, and ascending order puts the older one
  // first.
  EXPECT_EQ(ids(multi_dimensional_search(*db, oldest, {}).results), (std::vector<std::string>{"n-alpha", "n-beta"}));
  EXPECT_EQ(run("zzzz").total, 0);
}

}  // namespace
}  // namespace zoral::services::search
