// Smart search: the local parse of everyday words on fixed days, the running road against a
// migrated database and the fake cloud service (synthesis and its key results, the AI switches,
// folder browsing, filters a type cannot honour, order, sessions).
#include "services/search/smart.hpp"

#include <gtest/gtest.h>

#include "services/settings/ai_settings.hpp"
#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/ports.hpp"
#include "support/search_store.hpp"

namespace zoral::services::search {
namespace {

using models::search::SearchEntityType;
using nlohmann::ordered_json;
using std::chrono::January;
using test::SearchStore;

constexpr Day kWednesday{std::chrono::year{2026}, January, std::chrono::day{14}};

TEST(ParseIntentLocal, ReadsDatesTypesFoldersAndTermsFromTheWords) {
  // The first and last day of the same week show both ends of "this week": it starts on Monday and
  // runs to today, so on Monday it is a single day.
  const Day monday{std::chrono::year{2026}, January, std::chrono::day{12}};
  const Day sunday{std::chrono::year{2026}, January, std::chrono::day{18}};
  // Confidence is low where neither a date, a type nor a folder was found. A matched date phrase
  // is used up, and a second one stays behind as a term, as in "today and yesterday". "Last month"
  // in January goes back to the previous year. Accented letters belong to their word, so "notesé"
  // is not the type word "notes". Terms are lower-cased and repeats are kept.
  const struct {
    const char* query;
    Day today;
    std::vector<std::string> folders;
    std::vector<SearchEntityType> types;
    std::optional<std::string> after, before;
    std::vector<std::string> terms, found_folders;
    const char* confidence;
  } cases[] = {
      {"notes from yesterday", kWednesday, {}, {SearchEntityType::note}, "2026-01-13", "2026-01-13", {}, {}, "medium"},
      {"meeting notes this week", kWednesday, {}, {SearchEntityType::note, SearchEntityType::event}, "2026-01-12",
       "2026-01-14", {}, {}, "medium"},
      {"this week", monday, {}, {}, "2026-01-12", "2026-01-12", {}, {}, "medium"},
      {"this week", sunday, {}, {}, "2026-01-12", "2026-01-18", {}, {}, "medium"},
      {"last month", kWednesday, {}, {}, "2025-12-01", "2025-12-31", {}, {}, "medium"},
      {"find my notes about budget", kWednesday, {}, {SearchEntityType::note, SearchEntityType::find}, {}, {},
       {"budget"}, {}, "medium"},
      {"today and yesterday", kWednesday, {}, {}, "2026-01-14", "2026-01-14", {"yesterday"}, {}, "medium"},
      {"latest cooking articles recently", kWednesday, {}, {SearchEntityType::read}, "2026-01-07", {},
       {"latest", "cooking"}, {}, "medium"},
      {"what is this", kWednesday, {}, {}, {}, {}, {}, {}, "low"},
      {"work stuff", kWednesday, {"Work"}, {}, {}, {}, {"work", "stuff"}, {"Work"}, "medium"},
      {"to do", kWednesday, {"To Do", "Done"}, {}, {}, {}, {}, {"To Do"}, "medium"},
      {"1:1 with Bob", kWednesday, {}, {SearchEntityType::event}, {}, {}, {"bob"}, {}, "medium"},
      {"Café über Straße budget budget", kWednesday, {}, {}, {}, {}, {"café", "über", "straße", "budget", "budget"},
       {}, "low"},
      {"notesé recentement", kWednesday, {}, {}, {}, {}, {"notesé", "recentement"}, {}, "low"},
  };
  for (const auto& c : cases) {
    const auto intent = parse_intent_local(c.query, c.folders, c.today);
    EXPECT_EQ(intent.types, c.types) << c.query;
    EXPECT_EQ(intent.date_range.after, c.after) << c.query;
    EXPECT_EQ(intent.date_range.before, c.before) << c.query;
    EXPECT_EQ(intent.terms, c.terms) << c.query;
    EXPECT_EQ(intent.folders, c.found_folders) << c.query;
    EXPECT_EQ(intent.confidence, c.confidence) << c.query;
    EXPECT_EQ(intent.parsed_by, "local");
  }
  // Pins the size of the list, so that a noise word added or lost by accident is noticed even when
  // no case above uses it.
  EXPECT_EQ(NOISE_WORDS.size(), 118U);
}

class SmartSearchTest : public ::testing::Test, public SearchStore {
 protected:
  // Fills in just the query and leaves the rest at its defaults for the test to adjust. The
  // fixture's options are passed by every call, so searches within a test share the sessions and
  // the cloud pause.
  models::search::SearchResponse run(const std::string& query, const std::function<void(SmartSearchRequest&)>& adjust = {}) {
    SmartSearchRequest request;
    request.query = query;
    if (adjust) adjust(request);
    return smart_search(*db, request, options);
  }
  // The fake's fault hook with status 200 serves a fixed answer. It stays in force until it is
  // replaced or the faults are cleared.
  void reply_to_synthesis(const ordered_json& body) { cloud.fake.fail("/api/search/synthesize-v2", 200, body.dump()); }
  std::vector<test::ReceivedRequest> synthesis_requests() { return cloud.fake.requests_to("/api/search/synthesize-v2"); }

  test::InstalledCloudClient cloud;
  SessionStore sessions;
  // A clock that tests move by hand; the pause reads it at every check, so a minute passes without
  // waiting.
  std::chrono::steady_clock::time_point now{};
  CloudPause pause{[this] { return now; }, std::chrono::seconds(60)};
  // Declared last because it holds the addresses of the sessions and the pause. The fixed day
  // keeps words such as "yesterday" from depending on when the tests run.
  SmartSearchOptions options{[] { return kWednesday; }, &sessions, USE_PROXY_QUERY_EXPANSION, &pause};
};

// Sixteen notes match but 15 are sent, so valid reference numbers run from 1 to 15. From 2, 0, 2,
// 16 and "3", the 0 and 16 are out of range and "3" is a string, which leaves the 2 twice: repeats
// are kept.
TEST_F(SmartSearchTest, KeyResultsAreTheValidReferenceNumbersOfTheItemsSent) {
  for (int i = 0; i < 16; ++i) note("n" + std::to_string(i), "budget item " + std::to_string(i), "2026-01-05");
  reply_to_synthesis({{"summary", "Budget notes"}, {"key_results", {2, 0, 2, 16, "3"}}});
  const auto response = run("budget");
  EXPECT_EQ(response.summary, "Budget notes");
  const auto sent = synthesis_requests().at(0).json()["results"];
  ASSERT_EQ(sent.size(), 15U);
  ASSERT_EQ(response.key_results.size(), 2U);
  for (const auto& key : response.key_results) {
    EXPECT_EQ(key["ref_number"], 2);
    // Reference numbers start at 1, so number 2 is the second item sent, at index 1.
    EXPECT_EQ(key["content_id"], sent[1]["content_id"]);
    EXPECT_EQ(key["content_type"], "note");
  }
  EXPECT_TRUE(response.smart_search_enabled);

  // A reply may lack the summary; its key results are still used.
  reply_to_synthesis({{"key_results", {1}}});
  const auto without_summary = run("budget");
  EXPECT_FALSE(without_summary.summary);
  EXPECT_EQ(without_summary.key_results.size(), 1U);
}

// The clock stands still except where it is moved, so the pause can be followed exactly: it starts
// at 0 s, holds at 59 s, lets one probe through at 61 s and, as that fails, starts again from
// there. Requests to the fake are counted to tell a search that tried the cloud from one that
// skipped it.
TEST_F(SmartSearchTest, AStalledSynthesisLeavesTheResultsAndPausesTheCloudUntilAProbeGetsAnAnswer) {
  note("n1", "budget", "2026-01-05");
  test::ImpatientCloudClient impatient(cloud);
  cloud.fake.stall("/api/search/synthesize-v2", std::chrono::seconds(5));
  const auto stalled = run("budget");
  EXPECT_EQ(stalled.total, 1);
  EXPECT_FALSE(stalled.summary);
  EXPECT_TRUE(stalled.key_results.empty());
  EXPECT_TRUE(stalled.cloud_unavailable);
  EXPECT_EQ(stalled.to_json()["cloud_unavailable"], true);
  ASSERT_EQ(synthesis_requests().size(), 1U);

  // Within the pause the answer is local at once, and says so.
  now += std::chrono::seconds(59);
  const auto paused = run("budget");
  EXPECT_EQ(paused.total, 1);
  EXPECT_TRUE(paused.cloud_unavailable);
  EXPECT_EQ(synthesis_requests().size(), 1U);

  // After it, one search probes again; the still stalled cloud starts a new pause.
  now += std::chrono::seconds(2);
  EXPECT_TRUE(run("budget").cloud_unavailable);
  ASSERT_EQ(synthesis_requests().size(), 2U);
  // The failed probe at 61 s began a new pause, so this search at the same moment sends nothing
  // and the count stays at 2.
  EXPECT_TRUE(run("budget").cloud_unavailable);
  EXPECT_EQ(synthesis_requests().size(), 2U);

  // The cloud answers again: the next probe brings the written answer back, and the pause ends.
  cloud.fake.clear_faults();
  reply_to_synthesis({{"summary", "Budget notes"}});
  now += std::chrono::seconds(61);
  // The second search shows that one success ends the pause for good: both reach the cloud, which
  // brings the count from 2 to 4.
  for (int search = 0; search < 2; ++search) {
    const auto answered = run("budget");
    EXPECT_EQ(answered.summary, "Budget notes");
    EXPECT_FALSE(answered.cloud_unavailable);
    // The flag is written to the reply only when it is true, so an ordinary answer does not
    // contain the key at all.
    EXPECT_FALSE(answered.to_json().contains("cloud_unavailable"));
  }
  EXPECT_EQ(synthesis_requests().size(), 4U);
}

TEST_F(SmartSearchTest, AnUnregisteredInstallationThatCannotReachTheCloudAnswersLocallyWithoutAWarningPerSearch) {
  note("n1", "budget", "2026-01-05");
  test::LogCapture log("zoral.search");
  // A separate instance file keeps this installation apart from the fixture's own.
  zoral::ai::InstanceManager unregistered{cloud.dir / "unregistered.json"};
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  // Only the address is overridden, to a loopback port with no listener; every other setting reads
  // as absent.
  zoral::ai::ProxyClient unreachable(unregistered, [&](const std::string& name) {
    return name == "ZORAL_PROXY_URL" ? std::optional(closed) : std::nullopt;
  });
  zoral::ai::install_proxy_client(&unreachable);
  const auto tried = run("budget");
  const auto skipped = run("budget");
  // The installed client is global and points to a local object, so the fixture's client is put
  // back before that object goes out of scope.
  zoral::ai::install_proxy_client(&cloud.client);

  EXPECT_EQ(tried.total, 1);
  EXPECT_EQ(skipped.total, 1);
  // The first search failed and started the pause, so the second did not try. Both found the note
  // locally, and the flag tells the user why the written answer is missing.
  EXPECT_TRUE(skipped.cloud_unavailable);
  EXPECT_FALSE(log.contains("Synthesis V2 failed")) << log.text();
}

TEST_F(SmartSearchTest, NothingGoesToTheCloudWhileAiIsOffOrOnlyLocalResultsAreAsked) {
  note("n1", "budget", "2026-01-05");
  // Asking for local results is a choice for one request, so the reply still reports smart search
  // as enabled. Turning off either setting reports it as disabled.
  const struct {
    const char* setting;
    bool local_only;
    bool enabled_in_reply;
  } cases[] = {{nullptr, true, true}, {"smart_search_enabled", false, false}, {"ai_enabled", false, false}};
  for (const auto& c : cases) {
    if (c.setting) settings::update_ai_setting(*db, c.setting, false);
    // Both values of the expansion switch are tried, because opening the plan and intent road must
    // not get round the settings.
    for (const bool road : {false, true}) {
      options.use_proxy_query_expansion = road;
      const auto response = run("show me everything about budget notes", [&](auto& r) { r.local_only = c.local_only; });
      EXPECT_EQ(response.total, 1);
      EXPECT_EQ(response.smart_search_enabled, c.enabled_in_reply) << (c.setting ? c.setting : "local_only");
    }
    EXPECT_TRUE(cloud.fake.requests().empty()) << (c.setting ? c.setting : "local_only");
    // The settings are stored in the shared database, so each is turned on again; otherwise the
    // next case could pass because of the previous one.
    if (c.setting) settings::update_ai_setting(*db, c.setting, true);
  }
  // As shipped, the plan and intent road stays shut even with AI on.
  options.use_proxy_query_expansion = USE_PROXY_QUERY_EXPANSION;
  run("show me everything about budget notes");
  EXPECT_TRUE(cloud.fake.requests_to("/api/search/plan-query").empty());
  EXPECT_TRUE(cloud.fake.requests_to("/api/search/parse-intent").empty());
  EXPECT_EQ(synthesis_requests().size(), 1U);
}

// Neither query leaves a word to search for, so the filters alone choose: notes are browsed by
// folder or by day. The person has no folder and no such date, and must be left out instead of
// being listed unfiltered. Yesterday is 2026-01-13, which only "n-other" matches.
TEST_F(SmartSearchTest, FiltersThatATypeCannotHonourLeaveItOut) {
  folder("f-todo", "To Do");
  note("n-todo", "call the bank", "2026-01-02", "f-todo");
  note("n-other", "other", "2026-01-13");
  note("n-older", "older", "2026-01-10");
  person("p1", "Dana");
  const auto todo = run("to do", [](auto& r) { r.local_only = true; r.folders = {"To Do"}; });
  EXPECT_EQ(ids(todo.results), std::vector<std::string>{"n-todo"});
  const auto yesterday = run("what did I do yesterday", [](auto& r) { r.local_only = true; });
  EXPECT_EQ(ids(yesterday.results), std::vector<std::string>{"n-other"});
}

TEST_F(SmartSearchTest, DateAscendingIsOldestFirstAndTheFiltersNameTheOrderApplied) {
  note("n-old", "plan", "2026-01-02");
  note("n-new", "plan", "2026-01-09");
  // The filters report the order that was used, not the one asked for: a request for relevance
  // here comes back newest first and is named "date_desc".
  const struct {
    models::search::SearchSort sort;
    std::vector<std::string> ids;
    const char* applied;
  } cases[] = {{models::search::SearchSort::date_asc, {"n-old", "n-new"}, "date_asc"},
               {models::search::SearchSort::relevance, {"n-new", "n-old"}, "date_desc"}};
  for (const auto& c : cases) {
    const auto response = run("plan", [&](auto& r) { r.local_only = true; r.sort_by = c.sort; });
    EXPECT_EQ(ids(response.results), c.ids);
    EXPECT_EQ(response.applied_filters.sort, c.applied);
  }
}

// A turn is recorded after its search, so the first request carries no context and the second
// carries exactly one earlier turn, without the current query.
TEST_F(SmartSearchTest, ASessionCountsItsTurnsAndSendsThePriorOnes) {
  note("n1", "budget", "2026-01-05");
  const auto first = run("budget", [](auto& r) { r.session_id = "s1"; });
  EXPECT_FALSE(first.is_continuation);
  EXPECT_EQ(first.session_turn, 1);
  const auto second = run("budget again", [](auto& r) { r.session_id = "s1"; });
  EXPECT_TRUE(second.is_continuation);
  EXPECT_EQ(second.session_turn, 2);
  const auto requests = synthesis_requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_FALSE(requests[0].json().contains("session_context"));
  const auto prior = requests[1].json()["session_context"]["prior_turns"];
  ASSERT_EQ(prior.size(), 1U);
  EXPECT_EQ(prior[0]["query"], "budget");
  // The note was stored without a title, so the turn remembers the placeholder shown in its place.
  EXPECT_EQ(prior[0]["top_results"], ordered_json::array({"Untitled"}));
  // A page past the total: no synthesis, and still a turn.
  const auto past = run("budget", [](auto& r) { r.session_id = "s1"; r.offset = 40; });
  EXPECT_TRUE(past.results.empty());
  // An empty page leaves nothing to summarise, so the number of synthesis requests stays at 2, but
  // the session still moves on to its third turn.
  EXPECT_EQ(past.session_turn, 3);
  EXPECT_EQ(synthesis_requests().size(), 2U);
}

}  // namespace
}  // namespace zoral::services::search
