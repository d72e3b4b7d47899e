// The search tool: its rate limit on an injected clock, the permitted types, limits and dates,
// the reply layout, and the graph signals of a small fixture (threads, shared concepts, similar
// items) with unreadable and deleted items left out.
#include <gtest/gtest.h>

#include "kg/search_expansion.hpp"
#include "mcp/rate_limit.hpp"
#include "support/mcp_tools.hpp"
#include "support/search_store.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Ties the search tool's rate limiter, which the whole process shares, to a clock that the test
// moves by hand, and gives each test its own search store. Tests fill the store, call the tool
// through search() and look for fragments of the Markdown reply. Time stands still unless a test
// advances it, so only the rate-limit test has to think about slots. The limiter must get the real
// clock back at the end, because the test clock reads a member of the fixture.
class SearchTool : public ::testing::Test {
 protected:
  // The lambda reads the member at every call, so changing it later moves the limiter's time as
  // well.
  SearchTool() { mcp::search_rate_limit().reset([this] { return now; }); }
  // The limiter outlives the fixture; left in place, the lambda would read a destroyed object in
  // the next search.
  ~SearchTool() override { mcp::search_rate_limit().reset(&Clock::now); }

  std::string search(const json& arguments, const mcp::ConnectionPermissions& rights = mcp_all_rights()) {
    return call_tool(*store.db, "search", arguments, rights);
  }

  // An hour past the clock's epoch, so a moment one minute earlier is still after it.
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  SearchStore store;
};

TEST_F(SearchTool, AllowsThirtySearchesPerSlidingMinute) {
  const std::string refused =
      "Rate limit exceeded. Please wait a moment before searching again (max 30 searches per minute).";
  // These searches fall at seconds 0 to 29, and the clock stands at 30 when the loop ends.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(search({{"query", ""}}), "Please provide a search query.");  // still takes a slot
    now += std::chrono::seconds(1);
  }
  // All thirty are less than a minute old, so even a proper query is refused.
  EXPECT_EQ(search({{"query", "x"}}), refused);
  now += std::chrono::seconds(30);  // the first search is 60 s old now
  // Seconds 1 to 29 hold 29 slots and this call takes the thirtieth. Had the refusal at second 30
  // used a slot, this one would be refused too.
  EXPECT_EQ(search({{"query", ""}}), "Please provide a search query.");
  EXPECT_EQ(search({{"query", ""}}), refused);

  // A refused reply is an answered call, so it counts as a read.
  int reads = 0;
  auto rights = mcp_all_rights();
  mcp::ToolContext context{&*store.db, rights, ""};
  // Calls the handler directly because search() does not expose the counters. The comparison adds
  // 1 for total_reads and 0 for other counters.
  mcp::handle_tool_call(mcp::tool_registry(), "search", {{"query", "x"}}, context,
                        [&](services::mcp::Counter counter) { reads += counter == services::mcp::Counter::total_reads; });
  EXPECT_EQ(reads, 1);
}

TEST_F(SearchTool, SearchesOnlyPermittedSearchableTypes) {
  store.note("n1", "Gardening tomatoes", "2026-01-05");
  store.read("r1", "Gardening guide", "2026-01-06", "garden.example");
  const std::string none = "No content types available for this query.";
  // Three ways to end with nothing to search: a type that search does not cover, rights to such a
  // type only, and a requested type outside the rights.
  EXPECT_EQ(search({{"query", "gardening"}, {"types", {"task"}}}), none);
  EXPECT_EQ(search({{"query", "gardening"}}, mcp_rights({"task"})), none);
  EXPECT_EQ(search({{"query", "gardening"}, {"types", {"read"}}}, mcp_rights({"note"})), none);

  const auto notes_only = search({{"query", "gardening"}}, mcp_rights({"note", "task"}));
  EXPECT_TRUE(has(notes_only, "Found **1** results\n\n(1 notes)")) << notes_only;
  // The unknown type is ignored and the valid one beside it still searched.
  const auto reads_asked = search({{"query", "gardening"}, {"types", {"read", "bogus"}}});
  EXPECT_TRUE(has(reads_asked, "### [READ] Gardening guide\n- **ID**: `r1`\n- **Date**: 2026-01-06\n"
                               "- **Source**: garden.example\n- **Preview**: ")) << reads_asked;
  EXPECT_FALSE(has(reads_asked, "[NOTE]"));
}

TEST_F(SearchTool, ReadsFoldersDatesLimitsAndSort) {
  store.folder("f1", "Garden");
  // Only n0 goes into the folder, so a working folder filter finds exactly one of the 55.
  for (int i = 0; i < 55; ++i) store.note("n" + std::to_string(i), "compost pile", "2026-01-10", i == 0 ? "f1" : nullptr);

  // The keyword search itself reads at most 50 hits per type.
  const auto capped = search({{"query", "compost"}, {"limit", 100}});
  EXPECT_TRUE(has(capped, "Found **50** results\n\n(50 notes)")) << capped.substr(0, 200);
  // Folder names match without regard to case.
  EXPECT_TRUE(has(search({{"query", "compost"}, {"folders", {"gARDEN"}}}), "Found **1** results"));
  // An unknown folder drops the filter instead of matching nothing. "Found" gives the hits before
  // the limit, 50, and the brackets what is shown, 1.
  EXPECT_TRUE(has(search({{"query", "compost"}, {"folders", {"Nowhere"}}, {"limit", 1}}), "Found **50** results\n\n(1 notes)"));
  // Month 13 is no date, so this filter is dropped as well. The next call has a valid date after
  // every note and finds nothing.
  EXPECT_TRUE(has(search({{"query", "compost"}, {"after", "2026-13-01"}, {"limit", 1}}), "Found **50** results\n\n(1 notes)"));
  EXPECT_TRUE(has(search({{"query", "compost"}, {"after", "2026-01-11"}}), "No results found for 'compost'.\n\nTry:\n"));
  // A limit of 0 and an unknown sort order are errors, unlike the unknown folder and the bad date
  // above.
  EXPECT_TRUE(search({{"query", "compost"}, {"limit", 0}}).starts_with("Error executing search: "));
  EXPECT_TRUE(search({{"query", "compost"}, {"sort_by", "newest"}}).starts_with("Error executing search: "));
  EXPECT_TRUE(search({{"query", "compost"}, {"limit", 1}, {"sort_by", "date_asc"}})
                  .ends_with("\n\n---\n**Next steps:** Use `get_note`, `get_read`, `get_find`, or `get_person_context` "
                             "with the ID to get full content. Use `get_related_content` with a content type and ID to "
                             "explore connections. Use `get_entity_context` to look up a concept."));
}

// n1 is the hit; n2, r1 and the deleted n3 share two entities with it; n4 and the deleted n5
// are stored as similar to it.
void add_graph(SearchStore& store) {
  // Only this text contains the query word, so the other items can reach the reply through the
  // graph alone. Both deleted titles start with "Old ", which lets one check catch either.
  store.note("n1", "Orchard planning", "2026-02-01", nullptr, "Orchard");
  store.note("n2", "unrelated words", "2026-02-02", nullptr, "Pruning");
  store.note("n3", "unrelated words", "2026-02-02", nullptr, "Old pruning");
  store.note("n4", "unrelated words", "2026-02-03", nullptr, "Grafting");
  store.note("n5", "unrelated words", "2026-02-03", nullptr, "Old grafting");
  store.read("r1", "Apple trees", "2026-02-04");
  store.db->execute("UPDATE notes SET is_deleted = 1 WHERE id IN ('n3', 'n5')");
  // Each string is split at the colon into type and id. Linking every item to both entities is
  // what gives "2 shared concepts".
  for (const char* item : {"note:n1", "note:n2", "note:n3", "read:r1"}) {
    const std::string key(item);
    const auto colon = key.find(':');
    for (const char* entity : {"e1", "e2"})
      store.db->execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
                        " VALUES (?, ?, ?, 'mentions')",
                        {key.substr(0, colon), key.substr(colon + 1), std::string(entity)});
  }
  // The deleted n5 has the highest score and would lead the list if it were not filtered out. n2
  // has a score too, but is expected only under shared concepts.
  store.db->execute("INSERT INTO kg_content_similarities VALUES ('note', 'n1', 'note', 'n4', 0.81),"
                    " ('note', 'n1', 'note', 'n5', 0.9), ('note', 'n1', 'note', 'n2', 0.7)");
  // The hit belongs to both threads, yet only the active one may be named.
  store.db->execute("INSERT INTO kg_threads (id, name, status) VALUES ('t1', 'Fruit', 'active'), ('t2', 'Old', 'archived')");
  store.db->execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id) VALUES"
                    " ('t1', 'note', 'n1'), ('t2', 'note', 'n1')");
}

TEST_F(SearchTool, AddsThreadsSharedConceptsAndSimilarItems) {
  add_graph(store);
  const auto reply = search({{"query", "orchard"}});
  EXPECT_TRUE(has(reply, "### [NOTE] Orchard\n- **ID**: `n1`\n- **Date**: 2026-02-01\n- **Threads**: Fruit\n")) << reply;
  // One long fragment pins the order of the two sections, the blank lines between them and that
  // nothing else is listed.
  EXPECT_TRUE(has(reply, "\n\n---\n### Related via shared concepts\n\n"
                         "- [NOTE] Pruning (2 shared concepts) — ID: `n2`\n"
                         "- [READ] Apple trees (2 shared concepts) — ID: `r1`\n\n"
                         "---\n### Semantically similar\n\n"
                         "- [NOTE] Grafting (similarity: 0.81) — ID: `n4`\n\n---\n**Next steps:**"))
      << reply;
  EXPECT_FALSE(has(reply, "Old "));

  // The read shares two concepts with the hit but is outside these rights, so related items must
  // be filtered like direct hits. The note beside it shows that the section still works.
  const auto notes_only = search({{"query", "orchard"}}, mcp_rights({"note"}));
  EXPECT_FALSE(has(notes_only, "[READ]")) << notes_only;
  EXPECT_TRUE(has(notes_only, "- [NOTE] Pruning (2 shared concepts)")) << notes_only;
}

TEST_F(SearchTool, AnswersWithoutTheGraphTables) {
  add_graph(store);
  // The process remembers its first answer about the tables; prime it with the tables present,
  // so this test sees the tables vanish under a remembered yes, as a repaired store would.
  ASSERT_TRUE(kg::check_kg_tables(*store.db));
  // Each signal loses a table it needs: shared concepts, similar items and threads. The keyword
  // hit must still come back, with those parts left out and no error.
  store.db->exec_script("DROP TABLE kg_content_entities; DROP TABLE kg_content_similarities; DROP TABLE kg_thread_content;");
  const auto reply = search({{"query", "orchard"}});
  EXPECT_TRUE(has(reply, "### [NOTE] Orchard")) << reply;
  EXPECT_FALSE(has(reply, "Threads")) << reply;
  EXPECT_FALSE(has(reply, "Related via")) << reply;
  EXPECT_FALSE(has(reply, "Semantically similar")) << reply;
}

}  // namespace
}  // namespace zoral::test
