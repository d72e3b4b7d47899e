// The switched-off road of smart search, switched on for the test: the natural-language test, a
// plan's checks, its steps on a migrated database (references, a failing step, union), and the
// fallbacks in smart_search (plausibility, a malformed plan, the cloud intent's retry).
#include "services/search/query_plan.hpp"

#include <gtest/gtest.h>

#include "support/cloud_client.hpp"
#include "support/search_store.hpp"

namespace zoral::services::search {
namespace {

using nlohmann::ordered_json;
using test::SearchStore;

TEST(NeedsAiParsing, TellsQuestionsFromKeywords) {
  // A fully quoted text is never a question, even with "tell me" in it. Otherwise a leading
  // question word is enough, after leading blanks are skipped, and so are four plain words where
  // three are not. "Showcase" shows that "show" has to be a whole word.
  const std::pair<const char*, bool> cases[] = {
      {"\"tell me about budgets\"", false}, {"tell me about budgets", true}, {"budget review notes", false},
      {"project budget review meeting", true}, {"what budget", true}, {"Showcase", false}, {"  did idle", true},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(needs_ai_parsing(query), expected) << query;
}

// Builds a step in the JSON form a plan reply has. A later step reads its result by writing "$"
// before the output name.
ordered_json step(int number, ordered_json query, const std::string& output) {
  return {{"step", number}, {"description", "Step " + std::to_string(number)}, {"query", std::move(query)}, {"output", output}};
}

ordered_json plan_of(ordered_json steps) { return {{"understanding", "u"}, {"query_plan", std::move(steps)}}; }

TEST(PlanFromJson, AnythingOutsideTheFixedSetsIsNoPlan) {
  ordered_json too_many_steps = ordered_json::array();
  // Eleven steps, each of them valid, so that only their number can be the reason for refusal.
  for (int i = 1; i <= 11; ++i) too_many_steps.push_back(step(i, {{"type", "fts_search"}}, "o"));
  ordered_json too_many_terms = ordered_json::array();
  for (int i = 0; i < 21; ++i) too_many_terms.push_back("t");
  // Every entry has one defect: an unknown value, a number as a term, a list that is too long, a
  // step without an output, or a reply that is no object. The six references are one more than the
  // five that a plan further down uses.
  const ordered_json malformed[] = {
      plan_of({step(1, {{"type", "drop_table"}}, "o")}),
      plan_of({step(1, {{"type", "fts_search"}, {"match_type", "regex"}}, "o")}),
      plan_of({step(1, {{"type", "fts_search"}, {"content_types", {"notes; DROP"}}}, "o")}),
      plan_of({step(1, {{"type", "person_lookup"}, {"scope", "everyone"}}, "o")}),
      plan_of({step(1, {{"type", "fts_search"}, {"match_terms", {1}}}, "o")}),
      plan_of({step(1, {{"type", "fts_search"}, {"match_terms", too_many_terms}}, "o")}),
      plan_of(too_many_steps),
      plan_of({step(1, {{"type", "union"}, {"source_refs", {"$a", "$a", "$a", "$a", "$a", "$a"}}}, "o")}),
      plan_of({{{"step", 1}, {"query", {{"type", "fts_search"}}}}}),
      ordered_json::array(),
  };
  // One exception type covers all of them, so a caller needs a single handler to turn to its
  // fallback.
  for (const auto& reply : malformed) EXPECT_THROW(plan_from_json(reply, "q"), std::invalid_argument) << reply;
  // What a reply leaves out gets a default: the understanding becomes the query text, an empty
  // match type becomes "contains", and repeated items are merged.
  const auto plan = plan_from_json({{"query_plan", {step(1, {{"type", "union"}, {"match_type", ""}}, "o")}}}, "q");
  EXPECT_EQ(plan.understanding, "q");
  EXPECT_EQ(plan.query_plan.at(0).query.match_type, "contains");
  EXPECT_TRUE(plan.query_plan.at(0).query.dedupe);
}

class QueryPlanTest : public ::testing::Test, public SearchStore {
 protected:
  // Stores the interaction only, without an event row. The id is made from the event alone, so two
  // participants of one event would share it.
  void participant(const std::string& name, const std::string& event_id) {
    db->execute("INSERT INTO person_interactions (id, person_name, content_type, content_id, interaction_type,"
                " interaction_date) VALUES (?, ?, 'event', ?, 'participant', '2026-01-05')",
                {"pi-" + event_id, name, event_id});
  }
  // The note has to be stored first, since an UPDATE for an unknown id changes nothing and raises
  // no error.
  void link_to_event(const std::string& note_id, const std::string& event_id) {
    db->execute("UPDATE notes SET linked_event_id = ? WHERE id = ?", {event_id, note_id});
  }
  // Goes through the same checks as a cloud reply, so a malformed plan in a test throws here and
  // not while it runs.
  QueryPlan plan(ordered_json steps) { return plan_from_json(plan_of(std::move(steps)), "q"); }
};

TEST_F(QueryPlanTest, StepsReferToEarlierOutputs) {
  participant("Dana Scully", "e1");
  note("n-book", "book club notes", "2026-01-05");
  note("n-other", "agenda", "2026-01-05");
  note("n-unlinked", "book list", "2026-01-05");
  link_to_event("n-book", "e1");
  link_to_event("n-other", "e1");
  // Step 1 yields e1 and step 2 the notes linked to it, n-book and n-other. Step 3 keeps the one
  // with "book". n-unlinked has the word too, so it would show up if the reference were ignored.
  const auto three_steps = plan({
      step(1, {{"type", "person_lookup"}, {"match_terms", {"Dana"}}, {"scope", "event_participants"}}, "their_events"),
      step(2, {{"type", "linked_content"}, {"source_refs", {"$their_events"}}, {"content_types", {"note"}}}, "their_notes"),
      step(3, {{"type", "fts_search"}, {"match_terms", {"book"}}, {"source_refs", {"$their_notes"}}}, "final"),
  });
  std::vector<std::int64_t> progress;
  const auto results = execute_query_plan(*db, three_steps, [&](auto number, auto, const auto&) { progress.push_back(number); });
  EXPECT_EQ(ids(results), std::vector<std::string>{"n-book"});
  // The source says that the words were applied to an earlier output, not to all content.
  EXPECT_EQ(results.at(0).match_sources, std::vector<std::string>{"content_filtered"});
  EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3}));
}

// A NUL inside a name (from a cloud plan) separates its words instead of ending the expression.
TEST_F(QueryPlanTest, APersonLookupReadsANulAsASeparator) {
  participant("Dana Scully", "e1");
  // The explicit length keeps the bytes after the first NUL, where a plain C string would stop.
  // The lookup then has the words "Dana" and "Scu", and the second one matches "Scully" as a
  // prefix.
  const auto results = execute_query_plan(*db, plan({
      step(1, {{"type", "person_lookup"}, {"match_terms", {std::string("Dana\0Scu", 9)}}}, "final"),
  }));
  EXPECT_EQ(ids(results), std::vector<std::string>{"e1"});
}

TEST_F(QueryPlanTest, AFailingStepLeavesItsOutputEmpty) {
  note("n1", "book", "2026-01-05");
  link_to_event("n1", "e1");
  // Used directly instead of through execute_query_plan, because the test also reads the collected
  // errors.
  QueryExecutor executor(*db);
  // The impossible date passes the plan's checks and fails only when step 2 runs. Step 3 still
  // runs, on the empty output. "found" does hold a note linked to e1, but the result is the last
  // step's output, so it stays empty.
  const auto results = executor.execute(plan({
      step(1, {{"type", "fts_search"}, {"match_terms", {"book"}}}, "found"),
      step(2, {{"type", "fts_search"}, {"match_terms", {"book"}}, {"date_range", {{"after", "2026-13-45"}}}}, "broken"),
      step(3, {{"type", "linked_content"}, {"source_refs", {"$broken"}}, {"scope", "notes_linked_to_events"}}, "linked"),
  }));
  EXPECT_TRUE(results.empty());
  ASSERT_EQ(executor.errors().size(), 1U);
  EXPECT_TRUE(executor.errors()[0].starts_with("Step 2: ")) << executor.errors()[0];
}

TEST_F(QueryPlanTest, AUnionMergesRepeatedItemsWithTheirSources) {
  folder("f1", "Garden");
  note("n1", "roses", "2026-01-05", "f1");
  tag("note", "n1", "gardening");
  // The folder "Garden" and the tag "gardening", matched by its prefix, both lead to n1.
  // "plain-id" has no "$", so it names an item and not an output, and it adds no result here.
  const auto results = execute_query_plan(*db, plan({
      step(1, {{"type", "folder_match"}, {"match_terms", {"garden"}}}, "by_folder"),
      step(2, {{"type", "tag_match"}, {"match_terms", {"garden"}}, {"match_type", "prefix"}}, "by_tag"),
      step(3, {{"type", "union"}, {"source_refs", {"$by_folder", "$by_tag", "plain-id"}}}, "all"),
  }));
  ASSERT_EQ(results.size(), 1U);
  // One item carries both sources, in the order in which the union refers to them.
  EXPECT_EQ(results[0].match_sources, (std::vector<std::string>{"folder", "tag"}));
  EXPECT_TRUE(results[0].relevance_score);
}

// A small plan once filtered one output into itself five times per step: its results multiplied
// from step to step until they took all memory.
TEST_F(QueryPlanTest, AStepKeepsAtMostItsCeilingOfResults) {
  note("n1", "book", "2026-01-05");
  ordered_json steps = {step(1, {{"type", "fts_search"}, {"match_terms", {"book"}}}, "o")};
  // Every step writes its output back under "o", which the next one reads five times. From one
  // note, six such steps would give 5, 25, 125, 625, 3125 and then 15625 results.
  for (int number = 2; number <= 7; ++number)
    steps.push_back(step(number, {{"type", "filter"}, {"source_refs", {"$o", "$o", "$o", "$o", "$o"}}}, "o"));
  // Equality also shows that the surplus is cut off while the step's other results are kept.
  EXPECT_EQ(execute_query_plan(*db, plan(steps)).size(), kMaxStepResults);
}

class PlanRoadTest : public QueryPlanTest {
 protected:
  models::search::SearchResponse run(const std::string& query) {
    SmartSearchRequest request;
    request.query = query;
    return smart_search(*db, request, options);
  }
  // Sets the answer for a path. The fake's fail() is called with status 200 here, so it serves as
  // an ordinary reply.
  void reply(const std::string& path, const ordered_json& body) { cloud.fake.fail(path, 200, body.dump()); }

  test::InstalledCloudClient cloud;
  SessionStore sessions;
  // Today is fixed at 15 January 2026, so phrases such as "last week" mean the same on every run.
  // The final true switches the plans on.
  SmartSearchOptions options{[] { return Day{std::chrono::year{2026}, std::chrono::January, std::chrono::day{15}}; },
                             &sessions, true};
};

TEST_F(PlanRoadTest, APlanFindingUnderAThirdOfTheLocalSearchFallsBack) {
  for (int i = 0; i < 9; ++i) note("k" + std::to_string(i), "kiwi " + std::to_string(i), "2026-01-05");
  // The local search finds nine notes. Two from the plan are under a third of that, so the
  // fallback answers with all nine; three are exactly a third, so the plan's own results stand.
  // The ids carry no "$", which limits the step to those notes.
  for (const auto& [ids, plan_used] : {std::pair{ordered_json{"k0", "k1"}, false}, {ordered_json{"k0", "k1", "k2"}, true}}) {
    reply("/api/search/plan-query",
          plan_of({step(1, {{"type", "fts_search"}, {"match_terms", {"kiwi"}}, {"source_refs", ids}}, "o")}));
    const auto response = run("show me kiwi notes");
    // Of the two roads only the plan reports high confidence here, so this tells which one
    // answered.
    EXPECT_EQ(response.confidence == "high", plan_used) << ids;
    EXPECT_EQ(response.total, plan_used ? 3 : 9) << ids;
    EXPECT_TRUE(response.smart_search_used);
    EXPECT_EQ(response.parsed_by, "smart");
  }
}

TEST_F(PlanRoadTest, AMalformedPlanFallsBackToTheCloudIntent) {
  note("k1", "kiwi", "2026-01-05");
  reply("/api/search/plan-query", plan_of({step(1, {{"type", "delete_everything"}}, "o")}));
  const auto response = run("show me kiwi notes");
  // The request shows that the refused plan led on to the intent. No reply is set for it in this
  // test, and the note is found all the same.
  EXPECT_EQ(cloud.fake.requests_to("/api/search/parse-intent").size(), 1U);
  EXPECT_NE(response.confidence, "high");
  EXPECT_EQ(response.total, 1);
}

TEST_F(PlanRoadTest, ACloudIntentFindingNothingRetriesInTheWiderRange) {
  note("k1", "kiwi", "2026-01-14");
  // A plan without steps gives nothing to run, which sends the search on to the intent.
  reply("/api/search/plan-query", {{"query_plan", ordered_json::array()}});
  // The range ends on 12 January, two days before the note, so the first search by this intent has
  // to come back empty.
  reply("/api/search/parse-intent", {{"terms", {"kiwi"}},
                                     {"expanded_terms", {"Kiwi", "fruit"}},
                                     {"types", {"note", "spaceship"}},
                                     {"date_range", {{"after", "2026-01-10"}, {"before", "2026-01-12"}}},
                                     {"confidence", "high"}});
  const auto response = run("show me kiwi last week");
  // The note of 14 January can be found only by a second search over a wider range than the
  // intent's.
  EXPECT_EQ(ids(response.results), std::vector<std::string>{"k1"});
  EXPECT_EQ(response.parsed_by, "smart");
  // The unknown type is dropped by itself, and the valid one beside it still applies.
  EXPECT_EQ(response.applied_filters.types, std::vector<std::string>{"note"});
}

}  // namespace
}  // namespace zoral::services::search
