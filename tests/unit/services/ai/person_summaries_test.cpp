// Person summaries against a real database and the fake cloud service: every answer of
// enrich_person, the short line, staleness (interactions, touches, failures), claims that race
// or were abandoned, and the sweep of upcoming events' attendees with an injected clock.
#include "services/ai/person_summaries.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <future>
#include <thread>

#include "services/ai/generation_rows.hpp"
#include "services/people/person_interactions.hpp"
#include "support/eventually.hpp"
#include "support/scoped_timezone.hpp"
#include "support/summary_fixtures.hpp"

namespace zoral::test {
namespace {

namespace ai = services::ai;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSummarize = "/api/summarize-person-interactions";

// Each test gets its database, fake cloud and row helpers from SummaryFixture. The helpers here
// return the service's JSON answer, while the tests check the stored row separately, because the
// two can differ: a store failure throws and gives no answer at all, yet still leaves a status
// behind.
class PersonSummaries : public ::testing::Test, protected SummaryFixture {
 protected:
  json enrich(const std::string& person_id) { return ai::enrich_person(*db, person_id, cloud.client); }
  json refresh(const std::string& person_id) { return ai::check_and_refresh_if_stale(*db, person_id, cloud.client); }
  // A missing row gives "no row" rather than an exception, so a failed comparison prints what was
  // found.
  std::string status_of(const std::string& person_id) {
    const auto row = db->query_one("SELECT status FROM person_summaries WHERE person_id = ?", {person_id});
    return row ? (*row)["status"].as_text() : "no row";
  }
  // Moves the person's summary and interactions back in time, so a new one is later.
  void age(const std::string& person_id) {
    // SQLite's datetime() has a resolution of one second, so without this shift a summary and the
    // interaction after it could carry the same time. The order left behind is interactions at -3
    // hours, the row's update at -2 hours and the refresh at -1 hour, so the old interactions
    // alone do not make the summary stale.
    db->execute("UPDATE person_summaries SET last_refreshed = datetime('now', '-1 hour'),"
                " updated_at = datetime('now', '-2 hours') WHERE person_id = ?", {person_id});
    db->execute("UPDATE person_interactions SET created_at = datetime('now', '-3 hours') WHERE person_id = ?",
                {person_id});
  }
};

TEST_F(PersonSummaries, ACompletedSummaryStoresTheReply) {
  person_with_interactions("p", "ada@example.org");
  const auto result = enrich("p");
  ASSERT_EQ(result["status"], "completed") << result.dump();
  EXPECT_EQ(result["success"], true);
  const auto row = db->query_one("SELECT * FROM person_summaries WHERE person_id = 'p'");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id"].as_text(), result["summary_id"]);
  // The row's id is a generated one of 21 characters, not the person's id.
  EXPECT_EQ((*row)["id"].as_text().size(), 21u);
  // person_with_interactions writes three interactions when no count is given, so the stored
  // count, the pattern text and the request body below all have to say 3.
  EXPECT_EQ((*row)["interaction_count_at_generation"].as_int(), 3);
  EXPECT_EQ(row->text("interaction_pattern"), "3 interactions recorded");
  EXPECT_TRUE(row->text("last_refreshed"));
  // The fake quotes the addresses it received: the real one went out anonymised and came back.
  EXPECT_NE(row->text("summary_long")->find("ada@example.org"), std::string::npos);
  const auto sent = cloud.fake.requests_to(kSummarize);
  // An ASSERT, because the lines below index the first request.
  ASSERT_EQ(sent.size(), 1u);
  // Searching for the domain alone also catches an address that was only partly replaced.
  EXPECT_EQ(sent[0].body.find("example.org"), std::string::npos);
  EXPECT_EQ(sent[0].json()["interactions"].size(), 3u);
}

TEST_F(PersonSummaries, AnswersThatGenerateNothing) {
  person_with_interactions("p", "p@example.org");
  person_with_interactions("one", "one@example.org", 1);
  rows.person({.id = "gone", .name = "Gone", .emails = {"gone@example.org"}});
  // Three interactions would be enough for a summary, so the answer for this person can only come
  // from the deletion.
  interactions("gone", 3);
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'gone'");
  const struct {
    const char* what;
    const char* key;  // switched off first, when set
    const char* person;
    const char* status;
  } cases[] = {
      {"AI off", "ai_enabled", "p", "ai_disabled"},
      {"summaries off", "persons_summary_suggest", "p", "ai_disabled"},
      {"one interaction", nullptr, "one", "insufficient_interactions"},
      {"a deleted person", nullptr, "gone", "insufficient_interactions"},
      {"an unknown person", nullptr, "nobody", "insufficient_interactions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.key) setting(c.key, false);
    // The whole object is compared, so an additional member such as a summary id or an error text
    // would fail the case too.
    EXPECT_EQ(enrich(c.person), json({{"success", false}, {"status", c.status}}));
    // Switched back on before the next case; otherwise the later rows would all answer ai_disabled
    // and hide their own reason.
    if (c.key) setting(c.key, true);
  }
  // These answers come before a row is claimed: a claim would have left a row here, even without a
  // finished summary.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_summaries"), 0);
  EXPECT_EQ(cloud.fake.requests().size(), 0u);  // not even a registration
}

TEST_F(PersonSummaries, EveryCloudFailureEndsFailedAndKeepsTheEarlierTexts) {
  person_with_interactions("p", "p@example.org");
  // A completed summary has to exist first, or there would be no earlier texts to keep.
  ASSERT_EQ(enrich("p")["status"], "completed");
  // last_refreshed is part of the compared text because a failed attempt must not move the time of
  // the last good summary. No WHERE is needed, as the table holds just this person's row.
  const auto kept_texts = [&] {
    return db->query_one("SELECT summary_long || '|' || key_topics || '|' || last_refreshed AS t FROM person_summaries")
        ->text("t");
  };
  const auto before = kept_texts();
  // The two 429 answers differ only in their detail, and both end as failed. The last case is
  // valid JSON with a success status, so it is the shape of the reply that has to be refused, not
  // the transport.
  const struct {
    const char* what;
    int status;
    const char* body;
  } failures[] = {
      {"refused signature", 401, R"({"detail": "Invalid signature"})"},
      {"refused access", 403, R"({"detail": "Feature not available"})"},
      {"rate limit", 429, R"({"detail": "Rate limit exceeded"})"},
      {"usage limit", 429, R"({"detail": "Daily usage limit reached"})"},
      {"server error", 500, R"({"detail": "Internal error"})"},
      {"a success that is no JSON object", 200, "[]"},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.what);
    cloud.fake.fail(kSummarize, failure.status, failure.body);
    // From the second case on, the row is already failed when this call starts, so the loop also
    // shows that a failed row can be claimed again at once.
    const auto result = enrich("p");
    EXPECT_EQ(result["status"], "failed");
    EXPECT_EQ(result["success"], false);
    EXPECT_FALSE(result["error"].get<std::string>().empty());
    EXPECT_EQ(status_of("p"), "failed");
    EXPECT_EQ(kept_texts(), before);
  }
  // Removes the scripted answer, so the next failure comes from the refused connection alone.
  cloud.fake.clear_faults();
  cloud.fake.refuse_connections();
  EXPECT_EQ(enrich("p")["status"], "failed");
  cloud.fake.accept_connections();
  EXPECT_EQ(status_of("p"), "failed");
}

TEST_F(PersonSummaries, AReplyMemberOfTheWrongTypeReadsAsAbsent) {
  person_with_interactions("p", "p@example.org");
  // fail() with status 200 serves as a way to script the reply's body; nothing fails at the HTTP
  // level.
  cloud.fake.fail(kSummarize, 200,
                  R"({"relationship_summary": 7, "key_topics": "rockets", "interaction_pattern": ["weekly"],)"
                  R"( "last_meaningful_interaction": {"when": "today"}})");
  ASSERT_EQ(enrich("p")["status"], "completed");
  const auto row = db->query_one("SELECT * FROM person_summaries WHERE person_id = 'p'");
  // Absent members are stored in two ways. Topics become an empty JSON list, and the short line
  // built from no topics and no pattern is an empty string, while the three plain text members
  // below become NULL.
  EXPECT_EQ(row->text("key_topics"), "[]");
  EXPECT_EQ(row->text("summary_short"), "");
  EXPECT_FALSE(row->text("summary_long"));
  EXPECT_FALSE(row->text("interaction_pattern"));
  EXPECT_FALSE(row->text("last_meaningful_interaction"));
}

TEST_F(PersonSummaries, AStoreFailureAfterTheClaimLeavesTheRowFailed) {
  person_with_interactions("p", "p@example.org");
  // The trigger refuses only the update that sets 'completed'. The claim and the later write of
  // 'failed' still pass, so the test reaches the clean-up after a store error.
  db->exec_script(
      "CREATE TRIGGER refuse_summary BEFORE UPDATE OF status ON person_summaries WHEN NEW.status = 'completed'"
      " BEGIN SELECT RAISE(ABORT, 'disk trouble'); END;");
  // Unlike a cloud failure, which is returned as an answer, a database error reaches the caller,
  // but only after the row has left 'generating'. Otherwise the row would block new attempts until
  // it counted as abandoned.
  EXPECT_ANY_THROW(enrich("p"));
  EXPECT_EQ(status_of("p"), "failed");
}

TEST(PersonSummaryShortLine, TopicsThenPattern) {
  // At most three topics are named, so "jazz" is dropped from the first line. With topics but no
  // pattern the line keeps the space after its full stop, and with neither it is empty. The empty
  // lists are written json::array() because empty braces would make a JSON null.
  const struct {
    json topics;
    std::string pattern;
    std::string line;
  } cases[] = {
      {{"rockets", "tea", "maps", "jazz"}, "Weekly calls", "Key topics: rockets, tea, maps. Weekly calls"},
      {{"rockets"}, "", "Key topics: rockets. "},
      {json::array(), "Weekly calls", "Weekly calls"},
      {json::array(), "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ai::summary_short_line(c.topics, c.pattern), c.line) << c.topics.dump();
}

TEST_F(PersonSummaries, ShortLineFromTheReply) {
  person_with_interactions("p", "p@example.org");
  cloud.fake.fail(kSummarize, 200,
                  R"({"relationship_summary": "Long", "key_topics": ["a", "b", "c", "d"], "interaction_pattern": "Often"})");
  ASSERT_EQ(enrich("p")["status"], "completed");
  // "d" is the fourth topic and is left out of the short line.
  EXPECT_EQ(db->query_one("SELECT summary_short FROM person_summaries")->text("summary_short"),
            "Key topics: a, b, c. Often");
}

TEST_F(PersonSummaries, TwoRequestsAtOnceMakeOneCloudCall) {
  person_with_interactions("p", "p@example.org");
  // Registering beforehand keeps the registration request out of the race, so the first thread
  // goes straight to the summarise call.
  cloud.client.register_instance();
  // The first one's cloud call is held until the second has had its answer.
  cloud.fake.stall(kSummarize, test::kPatience);
  // The second request needs a connection of its own, since the first thread is using the
  // fixture's one.
  auto second_connection = db.connect();
  auto first = std::async(std::launch::async, [&] { return ai::enrich_person(*db, "p", cloud.client); });
  // Once the cloud has received the request, the first thread has claimed the row, because the
  // claim comes before the call. Without this wait the second request could win the claim instead.
  ASSERT_TRUE(cloud.fake.wait_for_requests(kSummarize, 1));
  EXPECT_EQ(ai::enrich_person(*second_connection, "p", cloud.client)["status"], "already_generating");
  // Released only after the second answer, so the first generation was certainly unfinished when
  // that answer was given.
  cloud.fake.end_stalls();
  EXPECT_EQ(first.get()["status"], "completed");
  EXPECT_EQ(cloud_calls(kSummarize), 1u);
}

TEST_F(PersonSummaries, AGeneratingRowBlocksUntilItIsAbandoned) {
  person_with_interactions("p", "p@example.org");
  // Nine minutes blocks and eleven does not, which puts the age at which a generating row counts
  // as abandoned between the two. Age is read from updated_at.
  db->execute("INSERT INTO person_summaries (id, person_id, status, updated_at)"
              " VALUES ('row-p', 'p', 'generating', datetime('now', '-9 minutes'))");
  EXPECT_EQ(enrich("p")["status"], "already_generating");
  db->execute("UPDATE person_summaries SET updated_at = datetime('now', '-11 minutes')");
  const auto result = enrich("p");
  EXPECT_EQ(result["status"], "completed");
  EXPECT_EQ(result["summary_id"], "row-p");  // the row keeps its id
}

TEST_F(PersonSummaries, StartUpFailsTheRowsADeadProcessLeftGenerating) {
  db->exec_script(
      "INSERT INTO person_summaries (id, person_id, status) VALUES ('a', 'p1', 'generating'), ('b', 'p2', 'completed');"
      "INSERT INTO event_summaries (id, event_id, status) VALUES ('c', 'e1', 'generating');");
  // The count covers both tables: one person row and one event row. The completed row is neither
  // counted nor changed.
  EXPECT_EQ(ai::fail_interrupted_generations(*db), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_summaries WHERE id = 'a' AND status = 'failed'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_summaries WHERE id = 'b' AND status = 'completed'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_summaries WHERE status = 'failed'"), 1);
}

TEST_F(PersonSummaries, Staleness) {
  person_with_interactions("p", "p@example.org");
  EXPECT_EQ(refresh("p")["status"], "completed");  // no row yet
  // The three interactions are no newer than the summary just made, so this call answers without
  // going to the cloud.
  EXPECT_EQ(refresh("p"), json({{"success", true}, {"status", "fresh"}}));

  // Puts the summary an hour back, so the interaction inserted next is later by a clear margin.
  age("p");
  db->execute("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id,"
              " interaction_type) VALUES ('late', 'p', 'P', 'event', 'ev-9', 'participant')");
  EXPECT_EQ(refresh("p")["status"], "completed") << "a newer interaction";

  // A meeting summary reaches the person without a new interaction row: the touch, in the very
  // second the summary completed, still makes it stale.
  services::people::mark_summary_stale(*db, "p");
  EXPECT_EQ(refresh("p")["status"], "completed") << "marked stale";
  // One call each for the missing row, the newer interaction and the mark; the fresh answer made
  // none.
  EXPECT_EQ(cloud_calls(kSummarize), 3u);

  age("p");
  cloud.fake.fail(kSummarize, 500, R"({"detail": "down"})");
  EXPECT_EQ(enrich("p")["status"], "failed");
  // A failure does not make a summary stale by itself. Only newer data does, so a cloud that is
  // down is not asked again on each refresh, and the count stays at 4.
  EXPECT_EQ(refresh("p")["status"], "fresh") << "failed after completed, nothing newer";
  EXPECT_EQ(cloud_calls(kSummarize), 4u);
}

// ---- the sweep ----

class SummarySweep : public PersonSummaries {
 protected:
  // 2026-03-10T12:00:00Z
  const std::chrono::system_clock::time_point now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h;
  json sweep(int max_per_run = 10) {
    return ai::pre_generate_for_upcoming_events(*db, {.now = now, .max_per_run = max_per_run}, cloud.client);
  }
  // Reads the completed rows rather than the sweep's own count, so a test sees which people were
  // chosen as well as how many.
  std::set<std::string> summarised() {
    std::set<std::string> people;
    for (const auto& row : db->query("SELECT person_id FROM person_summaries WHERE status = 'completed'"))
      people.insert(row["person_id"].as_text());
    return people;
  }
  void event_with(const std::string& id, const std::string& start, const json& attendees) {
    // A start of ten characters is a bare date such as 2026-03-10 and makes the event all-day; a
    // longer one carries a time.
    event({.id = id, .start_time = start, .attendees = attendees.dump(), .is_all_day = start.size() == 10});
  }
};

TEST_F(SummarySweep, StartTimesAreComparedAsInstants) {
  ScopedTimezone zone("Asia/Tokyo");  // local midnight is 15:00 UTC the day before
  // Now is 2026-03-10T12:00Z. A start 23 hours ahead is swept and one 25 hours ahead is not, and
  // events that have begun are left out, all-day ones included.
  const struct {
    const char* person;
    const char* start;
    bool swept;
  } events[] = {
      {"hour-ago", "2026-03-10T11:00:00Z", false},
      {"in-23h", "2026-03-11T11:00:00Z", true},
      {"in-25h", "2026-03-11T13:00:00Z", false},
      {"tokyo-past", "2026-03-10T20:00:00+09:00", false},   // 11:00 UTC; as text it looks later
      {"tokyo-soon", "2026-03-11T08:00:00+09:00", true},    // 23:00 UTC
      {"eastern-late", "2026-03-11T08:00:00-05:00", false},  // 13:00 UTC next day; as text within the day
      {"eastern-soon", "2026-03-10T09:00:00-05:00", true},   // 14:00 UTC
      {"all-day-today", "2026-03-10", false},                // began 2026-03-09T15:00Z
      {"all-day-tomorrow", "2026-03-11", true},              // begins 2026-03-10T15:00Z
  };
  std::set<std::string> expected;
  for (const auto& e : events) {
    person_with_interactions(e.person, std::string(e.person) + "@example.org");
    // Each event has a single attendee named after its case, so the set of summarised people shows
    // exactly which events were taken.
    event_with(std::string("ev-") + e.person, e.start, json::array({attendee(std::string(e.person) + "@example.org")}));
    if (e.swept) expected.insert(e.person);
  }
  EXPECT_EQ(sweep()["pre_generated"], expected.size());
  EXPECT_EQ(summarised(), expected);
}

TEST_F(SummarySweep, TheUsersOwnEntryUnknownAddressesAndBrokenListsAreSkipped) {
  // This person has enough interactions for a summary, so only the is_self mark keeps them out.
  person_with_interactions("me", "me@example.org");
  person_with_interactions("ada", "ada@example.org");
  // The last address is in capitals while the person's is stored in lower case, so the match must
  // ignore case. It stands after the unusable entries, which shows that they do not end the list.
  event_with("ev-1", "2026-03-10T15:00:00Z",
             json::array({attendee("me@example.org", "Me", {{"is_self", true}}), attendee("stranger@example.org"),
                          {{"display_name", "No address"}}, "not an object", attendee("ADA@example.org")}));
  // Starts an hour before ev-1, so a list that cannot be parsed must not stop the pass from
  // reaching the other event.
  event({.id = "ev-2", .start_time = "2026-03-10T14:00:00Z", .attendees = "[{not json"});
  EXPECT_EQ(sweep()["pre_generated"], 1);
  EXPECT_EQ(summarised(), std::set<std::string>{"ada"});
}

TEST_F(SummarySweep, TenGenerationsPerPassAndInsufficientOnesDoNotCount) {
  json first = json::array(), second = json::array();
  for (int i = 0; i < 4; ++i) {  // the earliest attendees have too little to summarise
    person_with_interactions("thin" + std::to_string(i), "thin" + std::to_string(i) + "@example.org", 1);
    // These four come first in the earlier event. If they used up the limit, the first pass would
    // make only six summaries.
    first.push_back(attendee("thin" + std::to_string(i) + "@example.org"));
  }
  for (int i = 0; i < 15; ++i) {
    const auto id = "p" + std::to_string(i);
    person_with_interactions(id, id + "@example.org");
    (i < 7 ? first : second).push_back(attendee(id + "@example.org"));
  }
  second.push_back(attendee("p0@example.org"));  // attends both: looked at once
  event_with("ev-1", "2026-03-10T13:00:00Z", first);
  event_with("ev-2", "2026-03-10T14:00:00Z", second);
  // Fifteen people can be summarised: p0 to p6 in the first event and p7 to p14 in the second.
  // This pass takes ten and leaves five for the next.
  EXPECT_EQ(sweep()["pre_generated"], 10);
  EXPECT_EQ(cloud_calls(kSummarize), 10u);
  EXPECT_EQ(summarised().size(), 10u);
  EXPECT_EQ(sweep()["pre_generated"], 5) << "the next pass takes the rest; the fresh ones cost nothing";
  EXPECT_EQ(cloud_calls(kSummarize), 15u);
}

TEST_F(SummarySweep, WithAiOffNothingReachesTheCloud) {
  setting("ai_enabled", false);
  person_with_interactions("ada", "ada@example.org");
  event_with("ev-1", "2026-03-10T15:00:00Z", json::array({attendee("ada@example.org")}));
  EXPECT_EQ(sweep()["pre_generated"], 0);
  // The sweep would otherwise summarise this attendee, so the setting alone keeps the cloud from
  // being contacted, registration included.
  EXPECT_EQ(cloud.fake.requests().size(), 0u);
}

TEST(PersonSummarySweepThread, PassesAfterTheFirstDelayEachPeriodUntilStopped) {
  MigratedDatabase db;
  runtime::StopSignal stop;
  std::atomic<int> passes = 0;
  // A pass obtains its connection through this factory, so counting the calls counts the passes.
  // The counter is atomic because the sweep thread raises it while the test reads it.
  const database::ConnectionFactory connect = [&] {
    ++passes;
    return db.connect();
  };
  std::thread sweeping([&] { ai::run_person_summary_sweep(stop, connect, {.first_delay = 1ms, .period = 1ms}); });
  while (passes < 3) std::this_thread::sleep_for(1ms);
  stop.set();
  // The thread uses stop, passes and db by reference, so it must have ended before the counter is
  // reset below and before they go out of scope.
  sweeping.join();

  runtime::StopSignal stopped;
  stopped.set();
  passes = 0;
  // Runs on the test's own thread with a delay of an hour, so returning at all shows that the
  // signal was noticed at once.
  ai::run_person_summary_sweep(stopped, connect, {.first_delay = 1h, .period = 1h});
  EXPECT_EQ(passes, 0) << "set before the first delay ends: no pass, and no wait";
}

}  // namespace
}  // namespace zoral::test
