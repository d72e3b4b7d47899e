// The enrichment retry service with its attempts' timers on a clock moved by hand, against the
// fake cloud: the chain's outcome -> count -> next step table, one waiting attempt per item, the
// sweeps' selection (stranded, usage-limited, refused, too short), AI switched off, and the
// 13:00 sweep time. Touches a throw-away database, loopback ports and the process's local zone.
#include "services/ai/enrichment_retry.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/app.hpp"
#include "database/init.hpp"
#include "runtime/event_loop.hpp"
#include "services/content/notes.hpp"
#include "services/settings/ai_settings.hpp"
#include "support/cloud_client.hpp"
#include "support/commit_counter.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "support/telemetry_capture.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using namespace std::chrono_literals;
using Options = EnrichmentRetryService::Options;
using settings::update_ai_setting;

std::string text_of_length(std::size_t count) {
  std::string text;
  while (text.size() < count) text += "garden roses ";
  // The loop overshoots by up to one phrase and the cut gives the exact length. The phrase is
  // plain ASCII, so bytes and characters are the same number.
  return text.substr(0, count);
}

// Well above the 200 characters below which a note is not enriched.
const std::string kLongNote = text_of_length(300);

// Members are public: the chain table's steps reach them.
class EnrichmentRetry : public ::testing::Test {
 public:
  // The loop must be running before a service starts, since start and stop are both run on it.
  void SetUp() override { loop.start(); }
  void TearDown() override {
    // Before the loop ends, because the service's stop is itself run on the loop.
    stop_service();
    loop.stop();
  }

  // Stops the service and waits for its enrich calls: a log capture must outlive the threads
  // that write to it.
  void stop_service() {
    // The reset leaves the pointer null, so a test may call this early and TearDown again. It also
    // has to work for a service that was never started.
    if (service) loop.run_sync([&] { service->stop(); });
    service.reset();
  }

  // Millisecond delays on the test's clock and the catch-up pass out of the way.
  Options fast() {
    Options options;
    options.retry_delay = 20ms;
    options.sweep_stagger = 1ms;
    options.catch_up_delay = 1h;
    // Drives the attempts' timers only. The catch-up delay passes in real time, which is why it is
    // set to an hour here and to 50 ms in the test that wants it.
    options.timer_clock = clock;
    return options;
  }

  // Moves the clock on by `time` and waits for the attempts that came due to end.
  void run_for(std::chrono::milliseconds time) {
    // The clock takes an absolute time in seconds, so the step is turned into fractional seconds
    // and added to the current reading.
    clock->advance_to(clock->seconds() + std::chrono::duration<double>(time).count());
    // A failed assertion here leaves only this helper, not the calling test.
    ASSERT_TRUE(test::eventually([&] { return service->get_active_count() == 0; }));
  }

  // Lets the clock run until no attempt is left. After it nothing more can happen, so no step
  // that should not have followed can still be on its way.
  void run_every_attempt() {
    // Runs what is due now and lets running attempts end, since one that ends may leave a retry
    // waiting. Each further hour is much longer than the delays in fast(), so the next retry comes
    // due at every step.
    run_for(0ms);
    while (service->get_pending_count() > 0) run_for(1h);
  }

  // Call it after the rows and settings that the service should find at its start. Without a
  // factory the service opens connections to the test's own database; without options it takes
  // fast().
  void start(std::optional<Options> options = std::nullopt, database::ConnectionFactory factory = {}) {
    if (!factory) factory = [this] { return db.connect(); };
    service = std::make_shared<EnrichmentRetryService>(std::move(factory), options ? std::move(*options) : fast());
    loop.run_sync([&] { service->start(loop.context()); });
  }

  // Writes the row directly, past the notes service, so nothing is scheduled by it. `count` and
  // `last_error` set up the traces that earlier attempts would have left.
  std::string insert_note(const std::string& text, std::int64_t count = 0,
                          const std::optional<std::string>& last_error = std::nullopt) {
    const std::string id = utils::new_id();
    db->execute(
        "INSERT INTO notes (id, text, created_at, enrichment_retry_count, enrichment_last_error)"
        " VALUES (?, ?, ?, ?, ?)",
        {id, text, utils::now_iso(), count, last_error});
    return id;
  }
  std::string insert_find() {
    const std::string id = utils::new_id();
    db->execute("INSERT INTO finds (id, name, content, extraction_status, created_at) VALUES (?, 'F', ?, 'full', ?)",
                {id, kLongNote, utils::now_iso()});
    return id;
  }
  std::string insert_read(const std::string& status = "full") {
    const std::string id = utils::new_id();
    db->execute(
        "INSERT INTO reads (id, url, content, extraction_status, date_added) VALUES (?, 'https://r.example', ?, ?, ?)",
        {id, kLongNote, status, utils::now_iso()});
    return id;
  }

  // Every suggestion an attempt could ask for is there already: the attempt skips the cloud.
  void suggest_everything(const std::string& note_id) {
    for (const char* kind : {"summary", "tags", "folder"})
      db->execute(
          "INSERT INTO ai_suggestions (id, entity_type, entity_id, suggestion_type, suggestion_value)"
          " VALUES (?, 'note', ?, ?, 'v')",
          {utils::new_id(), note_id, std::string(kind)});
  }

  // Counts from the start of the test, so a test with several cases must subtract the number
  // before each.
  std::size_t requests() { return cloud.fake.requests_to("/api/enrich").size(); }
  std::int64_t count_of(const std::string& id, const std::string& table = "notes") {
    // A table name can't be a bound parameter, so it is joined into the text; the id is bound.
    return db.count("SELECT enrichment_retry_count FROM " + table + " WHERE id = ?", {id});
  }
  std::string last_error(const std::string& id) {
    return db->query_one("SELECT enrichment_last_error FROM notes WHERE id = ?", {id})
        ->
        operator[]("enrichment_last_error")
        .as_optional_text()
        .value_or("");
  }
  // Runs the sweep on the loop and returns how many attempts it scheduled. None of them runs
  // before the test moves the clock.
  std::size_t sweep() {
    std::size_t scheduled = 0;
    loop.run_sync([&] { scheduled = service->run_sweep(); });
    return scheduled;
  }
  // The fault stays for later requests too, so every retry in a chain meets it until
  // clear_faults().
  void fail_with(int status, const std::string& detail) {
    cloud.fake.fail("/api/enrich", status, nlohmann::json{{"detail", detail}}.dump());
  }

  // Shared with the service through its options. The service is declared last and so destroyed
  // first, before the loop, the cloud and the database it uses.
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  test::MigratedDatabase db;
  test::InstalledCloudClient cloud;
  runtime::EventLoop loop;
  std::shared_ptr<EnrichmentRetryService> service;
};

std::size_t events(const std::vector<nlohmann::json>& records, const std::string& event, const std::string& type) {
  // The error type is looked at only when the event matches, so records of other events need not
  // have one.
  return std::count_if(records.begin(), records.end(),
                       [&](const auto& r) { return r["event"] == event && r["error_type"] == type; });
}

// ---- the chain: outcome -> count -> next step ----

struct ChainCase {
  std::string name;
  // Runs once the note exists but before its attempt is scheduled, so it can add rows for that id
  // or set a fault.
  std::function<void(EnrichmentRetry&, const std::string& id)> arrange;
  std::int64_t count_before;
  // Over the whole chain, retries included: three failing attempts make three requests.
  std::size_t cloud_requests;
  std::int64_t count_after;
  std::string last_error_prefix;  // empty: no error kept
  // Counts reports that the retries ran out, at most one for a chain, while the next field counts
  // one for each attempt that threw.
  std::size_t exhausted_reports;
  std::size_t exception_reports;
};

TEST_F(EnrichmentRetry, EachOutcomeSetsTheCountAndTheNextStep) {
  // Success and skip both set the count back, from 2 to 0. Errors and exceptions count 0, 1, 2, 3
  // and stop there. A usage limit or an access refusal ends the chain after one attempt, with the
  // count at 1 and a tagged error that the sweep later tells apart.
  const std::vector<ChainCase> cases = {
      {"success", [](EnrichmentRetry&, const std::string&) {}, 2, 1, 0, "", 0, 0},
      {"skip", [](EnrichmentRetry& t, const std::string& id) { t.suggest_everything(id); }, 2, 0, 0, "", 0, 0},
      {"three errors", [](EnrichmentRetry& t, const std::string&) { t.fail_with(500, "boom"); }, 0, 3, 3, "", 1, 0},
      {"three exceptions",
       [](EnrichmentRetry& t, const std::string&) {
         // The cloud answers as usual, but storing the summary aborts. The failure is therefore a
         // local exception after the request, which is why three requests are still counted and
         // the message is kept.
         t.db->execute(
             "CREATE TRIGGER refuse BEFORE INSERT ON ai_summaries BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
       },
       0, 3, 3, "disk says no", 0, 3},
      {"usage limit", [](EnrichmentRetry& t, const std::string&) { t.fail_with(429, "Quota used"); }, 0, 1, 1,
       "[usage_limit] Quota used", 0, 0},
      {"access refusal", [](EnrichmentRetry& t, const std::string&) { t.fail_with(403, "No AI for you"); }, 0, 1, 1,
       "[access_denied] No AI for you", 0, 0},
  };
  // One service serves all the cases, so whatever a case sets up must be undone before the next.
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TelemetryCapture telemetry;
    // Clears the last case's fault, and the line below its trigger; either would make the
    // following cases fail.
    cloud.fake.clear_faults();
    db->execute("DROP TRIGGER IF EXISTS refuse");
    const auto before = requests();
    const std::string id = insert_note(kLongNote, c.count_before);
    c.arrange(*this, id);
    service->schedule_enrichment(id, "note", 0s);
    run_every_attempt();
    EXPECT_EQ(requests() - before, c.cloud_requests);
    EXPECT_EQ(count_of(id), c.count_after);
    if (c.last_error_prefix.empty()) {
      EXPECT_EQ(last_error(id), "");
    } else {
      // Only the start is compared, since the stored message may say more than the case lists.
      EXPECT_TRUE(last_error(id).starts_with(c.last_error_prefix)) << last_error(id);
    }
    // For the usage limit and the refusal this shows that no retry was queued, although the count
    // is only 1.
    EXPECT_EQ(service->get_pending_count(), 0u);
    const auto records = telemetry.records();
    EXPECT_EQ(events(records, "enrichment_exhausted", "max_retries"), c.exhausted_reports);
    EXPECT_EQ(events(records, "enrichment_failed", "exception"), c.exception_reports);
  }
}

// A commit syncs the disk and takes the write lock from the user's next save.
TEST_F(EnrichmentRetry, AnAttemptThatChangesNothingCommitsNothing) {
  struct Case {
    std::string name;
    std::int64_t count_before;
    int commits;
  };
  // A skip leaves a row at 0 as it was, so there is nothing to write. At 2 the count must go back
  // to 0, which costs the single commit.
  const std::vector<Case> cases = {{"a skip on a row at 0", 0, 0}, {"a skip that ends a chain at 2", 2, 1}};
  // Only the service uses this factory. The test's own inserts go through `db` and are not
  // counted.
  test::CommitCountingFactory counted([this] { return db.connect(); });
  start(std::nullopt, counted.factory());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = insert_note(kLongNote, c.count_before);
    suggest_everything(id);
    const int before = counted.commits();
    service->schedule_enrichment(id, "note", 0s);
    run_every_attempt();
    EXPECT_EQ(counted.commits() - before, c.commits);
    EXPECT_EQ(count_of(id), 0);
  }
  // Both attempts found every suggestion in place, so neither reached the cloud.
  EXPECT_EQ(requests(), 0u);
  stop_service();  // before the counter goes
}

TEST_F(EnrichmentRetry, ANoteEnrichedThenEditedAgainAndAgainIsEnrichedEveryTime) {
  start();
  const std::string id = insert_note(kLongNote);
  // Four rounds, one more than the three attempts a failing chain gets: if a success added to the
  // count, the fourth edit would no longer be enriched.
  for (std::size_t edit = 1; edit <= 4; ++edit) {
    SCOPED_TRACE(edit);
    // What an edit of the text does to the AI results.
    db->execute("DELETE FROM ai_suggestions WHERE entity_id = ?", {id});
    // The summary must go along with the suggestions, or the next attempt would find it and skip
    // the cloud.
    db->execute("UPDATE notes SET summary = NULL WHERE id = ?", {id});
    service->schedule_enrichment(id, "note", 0s);
    run_every_attempt();
    EXPECT_EQ(requests(), edit);
    EXPECT_EQ(count_of(id), 0);
  }
}

TEST_F(EnrichmentRetry, ASecondRequestMovesTheOneWaitingAttemptToTheLaterTime) {
  start();
  const std::string id = insert_note(kLongNote);
  service->schedule_enrichment(id, "note", 1s);
  // Asks for an earlier time than the waiting attempt has; the waiting one must keep its later
  // time.
  service->schedule_enrichment(id, "note", 0s);
  EXPECT_EQ(service->get_pending_count(), 1u);
  // Past the second request's time but short of the first one's, so a request now would mean that
  // the earlier time had won.
  run_for(900ms);
  EXPECT_EQ(requests(), 0u) << "the earlier request does not run first";
  run_every_attempt();
  EXPECT_EQ(requests(), 1u);
}

TEST_F(EnrichmentRetry, ARequestWhileTheItemsAttemptRunsWaitsForIt) {
  start();
  // Keeps the first attempt running for a while in real time, long enough for the second request
  // to arrive during it.
  cloud.fake.stall("/api/enrich", 300ms);
  const std::string id = insert_note(kLongNote);
  service->schedule_enrichment(id, "note", 0s);
  // Moves the clock to where it already stands, which fires the attempt that is due. run_for()
  // would not do, as it waits for the attempt to end.
  clock->advance_to(clock->seconds());
  ASSERT_TRUE(cloud.fake.wait_for_requests("/api/enrich", 1));
  service->schedule_enrichment(id, "note", 0s);
  run_every_attempt();
  EXPECT_EQ(requests(), 1u) << "the second attempt found the summary the first one stored";
}

TEST_F(EnrichmentRetry, NotesOf199CharactersAreNeverAttempted200Are) {
  start();
  const std::string short_note = insert_note(text_of_length(199));
  const std::string long_note = insert_note(text_of_length(200));
  // Asks for the short note directly, so the attempt itself has to turn it down; the sweep's own
  // selection is checked after it.
  service->schedule_enrichment(short_note, "note", 0s);
  run_every_attempt();
  EXPECT_EQ(requests(), 0u);
  EXPECT_EQ(sweep(), 1u) << "only the 200-character note";
  run_every_attempt();
  EXPECT_EQ(requests(), 1u);
  // Shows that the one request was for the 200-character note and that its answer was stored.
  EXPECT_FALSE(db->query_one("SELECT summary FROM notes WHERE id = ?", {long_note})->operator[]("summary").is_null());
}

TEST_F(EnrichmentRetry, TheSweepTakesStrandedAndUsageLimitedItemsButNotRefusedOrWaitingOnes) {
  start();
  // Two attempts counted and none waiting, as when the program stopped in the middle of a chain.
  const std::string stranded = insert_note(kLongNote, 2);
  const std::string limited = insert_note(kLongNote, 1, "[usage_limit] Quota used");
  // A chain that used up its three attempts gets a new one from the sweep.
  const std::string exhausted = insert_note(kLongNote, 3, "boom");
  insert_note(kLongNote, 1, "[access_denied] No");
  const std::string waiting = insert_note(kLongNote, 1);
  // An item with an attempt already waiting is left out, so the sweep does not disturb its time.
  service->schedule_enrichment(waiting, "note", 10s);
  EXPECT_EQ(sweep(), 3u);
  // Long enough for three attempts staggered by 1 ms, but well short of the 10 seconds of the
  // waiting one.
  run_for(1s);
  EXPECT_EQ(requests(), 3u);
  for (const auto& id : {stranded, limited, exhausted}) {
    EXPECT_EQ(count_of(id), 0);
    EXPECT_EQ(last_error(id), "");
  }
  EXPECT_EQ(service->get_pending_count(), 1u) << "the waiting one";
}

TEST_F(EnrichmentRetry, TheCatchUpPassEnrichesARequestLostToAStop) {
  Options options = fast();
  options.catch_up_delay = 50ms;
  // Stored before the service starts and never scheduled, as a note would be whose request was
  // lost.
  insert_note(kLongNote);
  start(options);
  // Waits in real time without moving the clock, since the catch-up pass is not on it.
  ASSERT_TRUE(test::eventually([&] { return service->get_pending_count() > 0; }));
  run_every_attempt();
  EXPECT_EQ(requests(), 1u);
}

TEST_F(EnrichmentRetry, SixtyNotesAndTenFindsGiveFiftyAndTenStaggeredUpTo1770Seconds) {
  Options options = fast();
  options.sweep_stagger = 30s;
  start(options);
  for (int i = 0; i < 60; ++i) insert_note(kLongNote);
  for (int i = 0; i < 10; ++i) insert_find();
  test::LogCapture log("zoral.services.enrichment_retry");
  // The sweep takes at most 50 notes, so 10 of the 60 are left, and the 10 finds bring it to 60.
  EXPECT_EQ(sweep(), 60u);
  EXPECT_EQ(service->get_pending_count(), 60u);
  EXPECT_TRUE(log.contains("Found 50 notes needing enrichment"));
  EXPECT_TRUE(log.contains("Found 10 finds needing enrichment"));
  // The stagger runs on across both types: the first attempt is at 0 and the sixtieth at 59 x 30 =
  // 1770 seconds. A start at 1800 would mean a sixty-first, or a stagger that doesn't begin at 0.
  EXPECT_TRUE(log.contains(" in 1770s"));
  EXPECT_FALSE(log.contains(" in 1800s"));
  EXPECT_TRUE(log.contains("Scheduled 60 entities for enrichment"));
  // Ends the service while `log` still exists. The clock never moved, so the 60 attempts are
  // dropped without running.
  stop_service();
}

// ---- AI switched off ----

// The process-wide database here: a save reaches the service through the notes service.
TEST_F(EnrichmentRetry, WithAiOffSavesAttemptsAndSweepsSendNothing) {
  database::init_db(app::migrations_folder());
  auto connection = database::get_connection();
  update_ai_setting(*connection, "ai_enabled", false);
  start(fast(), [] { return database::get_connection(); });
  // From here on create_note() passes its enrichment requests to this service, so the save below
  // takes the same path as a user's save.
  content::install_enrichment_service(service);
  models::content::NoteCreate note;
  note.text = kLongNote;
  const auto saved = content::create_note(*connection, note);
  // Asks once more, directly, so the check holds for the attempt itself and not just for the save.
  service->schedule_enrichment(saved.note.id, "note", 0s);
  EXPECT_EQ(sweep(), 0u);
  run_every_attempt();
  // The installed service and the setting in the process-wide database outlive this test, so both
  // are put back for the tests that follow.
  content::install_enrichment_service(nullptr);
  update_ai_setting(*connection, "ai_enabled", true);
  // Looks at requests to all paths, not just the enrich one.
  EXPECT_TRUE(cloud.fake.requests().empty()) << "not even a registration";
}

TEST_F(EnrichmentRetry, WithATypesFeaturesOffThatTypeSendsNothing) {
  start();
  update_ai_setting(*db, "reads_summary_suggest", false);
  // All four note features must go off: a single one left on would still give the note something
  // to ask for.
  for (const char* key : {"notes_title_suggest", "notes_summary_suggest", "notes_tags_suggest", "notes_folder_suggest"})
    update_ai_setting(*db, key, false);
  const std::string read = insert_read();
  const std::string note = insert_note(kLongNote);
  insert_find();
  service->schedule_enrichment(read, "read", 0s);
  service->schedule_enrichment(note, "note", 0s);
  run_every_attempt();
  EXPECT_EQ(requests(), 0u);
  // The sweep drops the read, whose only feature here is off, but still takes the note; it is the
  // note's attempt that finds nothing to ask for. Hence two scheduled and one request.
  EXPECT_EQ(sweep(), 2u) << "the note (whose enrichment then asks for nothing) and the find";
  run_every_attempt();
  // Must stop the test on failure, as the next line reads the first request.
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(cloud.fake.requests_to("/api/enrich")[0].json()["content_type"], "find");
}

TEST_F(EnrichmentRetry, ARequestBeforeStartIsDroppedWithAWarning) {
  // Never started, so it has no loop to set a timer on. The request must be dropped without
  // failing the caller.
  service = std::make_shared<EnrichmentRetryService>([this] { return db.connect(); }, Options{});
  test::LogCapture log("zoral.services.enrichment_retry");
  service->schedule_enrichment("n1", "note", 0s);
  EXPECT_TRUE(log.contains("No event loop available, enrichment for note n1 will be caught by daily sweep"));
  EXPECT_EQ(service->get_pending_count(), 0u);
}

// ---- the daily sweep's time ----

TEST(NextLocalHour, IsTodaysBeforeOneOClockAndTomorrowsFromItOnAcrossDaylightSaving) {
  // A zone with daylight saving, which the 23-hour case needs.
  test::ScopedTimezone zone("America/New_York");
  EXPECT_EQ(utils::next_local_hour(test::local_moment(2026, 6, 1, 12, 59, 59), 13), test::local_moment(2026, 6, 1, 13, 0, 0));
  // 13:00 sharp already counts as passed, so a sweep that runs on the hour arms the next day's and
  // not itself again.
  EXPECT_EQ(utils::next_local_hour(test::local_moment(2026, 6, 1, 13, 0, 0), 13), test::local_moment(2026, 6, 2, 13, 0, 0));
  // The next day carries over the end of the month and of the year.
  EXPECT_EQ(utils::next_local_hour(test::local_moment(2026, 12, 31, 14, 0, 0), 13), test::local_moment(2027, 1, 1, 13, 0, 0));
  // The night clocks go forward: 13:00 to 13:00 is 23 hours.
  EXPECT_EQ(utils::next_local_hour(test::local_moment(2026, 3, 7, 13, 0, 0), 13) - test::local_moment(2026, 3, 7, 13, 0, 0),
            std::chrono::hours(23));
}

TEST_F(EnrichmentRetry, TheDailySweepRunsWhenTheClockReachesOneOClock) {
  Options options = fast();
  // A clock that shows 12:59:59.8 local time now and runs on.
  const auto offset = test::local_moment(2026, 6, 1, 12, 59, 59) + 800ms - std::chrono::system_clock::now();
  // A fixed offset on the real clock: 200 ms after the offset was taken it shows 13:00, so the
  // sweep comes due in real time.
  options.clock = [offset] { return std::chrono::system_clock::now() + offset; };
  test::LogCapture log("zoral.services.enrichment_retry");
  insert_note(kLongNote);
  start(options);
  // The catch-up pass is an hour away in fast() and nothing else asks for this note, so a waiting
  // attempt can only come from the daily sweep.
  ASSERT_TRUE(test::eventually([&] { return service->get_pending_count() > 0; }));
  run_every_attempt();
  EXPECT_EQ(requests(), 1u);
  EXPECT_TRUE(log.contains("Running daily enrichment sweep"));
  // Armed on the loop once the sweep has scheduled its attempts.
  EXPECT_TRUE(test::eventually([&] { return log.contains("Next daily enrichment sweep at 2026-06-02 13:00:00"); }));
  stop_service();
}

}  // namespace
}  // namespace zoral::services::ai
