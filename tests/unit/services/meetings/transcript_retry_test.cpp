// The transcript retry service on a real event loop, with the fake cloud service and delays in
// milliseconds: the attempt schedule, usage limits and the sweep, re-queuing, the start-up
// re-plan, a meeting's full store from a sweep, and a voice note the user edited meanwhile.
#include "services/meetings/transcript_retry.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/event_loop.hpp"
#include "services/content/notes.hpp"
#include "services/meetings/meetings.hpp"
#include "support/cloud_client.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::services::meetings {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Paths under which the fake cloud files its requests, faults and stalls. Voice notes and meetings
// fail or hang independently of each other.
constexpr const char* kVoice = "/api/voice/process";
constexpr const char* kMeeting = "/api/meetings/process";

// std::tm counts years from 1900 and months from 0, so 2026-03-02 is stored as 126, 2 and 2. With
// tm_isdst at -1 mktime works out daylight saving itself. The result depends on the process time
// zone, so the zone must be set before the call.
std::chrono::system_clock::time_point local_moment(int year, int month, int day, int hour) {
  std::tm at{};
  at.tm_year = year - 1900;
  at.tm_mon = month - 1;
  at.tm_mday = day;
  at.tm_hour = hour;
  at.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&at));
}

// Polls because attempts run on other threads than the test. The condition is checked at least
// once, and a true result returns at once, so the long timeout costs time only when a test fails.
bool eventually(const std::function<bool()>& done, milliseconds timeout = 10s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The loop runs from the constructor on, but the service begins only with start(), so a test can
// prepare rows and faults beforehand. The test thread hands work over and watches its effect in
// the queue table, the service's waiting attempts and the fake cloud's requests.
class TranscriptRetry : public ::testing::Test {
 protected:
  TranscriptRetry() { loop.start(); }
  ~TranscriptRetry() override {
    // The service is stopped on the loop's thread while the loop still runs; after loop.stop()
    // this call would have nothing to run it. The database and the fake cloud are members, so they
    // outlive this body. A test that never called start() has no service here.
    if (service) loop.run_sync([this] { service->stop(); });
    install_transcript_retry_service(nullptr);
    loop.stop();
  }
  void start(std::array<milliseconds, 3> delays = {120ms, 300ms, 900ms}) {
    TranscriptRetryService::Options options;
    options.retry_delays = delays;
    // A fixed clock makes the age limit and the next sweep time predictable: it reads 10:00 on 2
    // March 2026, Berlin time. The retry delays still pass in real time.
    options.clock = [] { return local_moment(2026, 3, 2, 10); };
    service = init_transcript_retry_service([this] { return db.connect(); }, options);
    // Runs on the loop's thread and returns when start() is done, so the re-planning of stored
    // rows can be checked directly afterwards.
    loop.run_sync([this] { service->start(loop.context()); });
  }
  // The note starts with the raw transcript as its text, as it stands before a cloud reply
  // replaces it.
  std::string voice_note(const std::string& transcript) {
    models::content::NoteCreate note;
    note.text = transcript;
    note.source = "voice_note";
    return content::create_note(*db, note).note.id;
  }
  // Dereferences unchecked, so the entity must already have a row; the tests queue or insert it
  // first.
  database::Row row(const std::string& entity_id) {
    return *db->query_one("SELECT * FROM transcript_retry_queue WHERE entity_id = ?", {entity_id});
  }
  std::string note_text(const std::string& id) {
    return (*db->query_one("SELECT text FROM notes WHERE id = ?", {id}))["text"].as_text();
  }
  // A row is kept after success, and completed_at is what marks it as done.
  bool finished(const std::string& entity_id) {
    return !row(entity_id)["completed_at"].is_null();
  }
  std::int64_t count_of(const std::string& entity_id) { return row(entity_id)["retry_count"].as_int(); }

  test::ScopedTimezone zone{"Europe/Berlin"};
  test::MigratedDatabase db;
  test::InstalledCloudClient cloud;
  runtime::EventLoop loop;
  std::shared_ptr<TranscriptRetryService> service;
};

// One failing voice note is followed through the whole schedule. After each failed request the
// next longer delay must be waiting, and after the third nothing waits and the row is left for the
// sweep.
TEST_F(TranscriptRetry, ThreeFailedAttemptsFollowTheDelaysThenWaitForTheSweep) {
  start();
  cloud.fake.fail(kVoice, 503, R"({"detail": "Cleanup unavailable"})");
  const auto note = voice_note("call ada tomorrow");
  const auto handed_over = std::chrono::steady_clock::now();
  service->enqueue_voice(note, "call ada tomorrow", 4.0, true, std::nullopt);
  EXPECT_EQ(service->waiting_delay(note), 120ms);
  ASSERT_TRUE(cloud.fake.wait_for_requests(kVoice, 1));
  ASSERT_TRUE(eventually([&] { return service->waiting_delay(note) == 300ms; }));
  ASSERT_TRUE(cloud.fake.wait_for_requests(kVoice, 2));
  ASSERT_TRUE(eventually([&] { return service->waiting_delay(note) == 900ms; }));
  ASSERT_TRUE(cloud.fake.wait_for_requests(kVoice, 3));
  // The three waits add up to 120 + 300 + 900 = 1320 ms. Only the lower bound is checked, since a
  // slow machine can make the run longer but never shorter.
  EXPECT_GE(std::chrono::steady_clock::now() - handed_over, 1320ms);
  // The two are polled together because the count and the end of the waiting attempt need not
  // become visible at the same moment.
  ASSERT_TRUE(eventually([&] { return count_of(note) == 3 && service->waiting_count() == 0; }));
  EXPECT_NE(row(note)["last_error"].as_text().find("Cleanup unavailable"), std::string::npos);
  EXPECT_EQ(note_text(note), "call ada tomorrow");
  // With the clock at 10:00 the next sweep falls on 13:00 local time.
  EXPECT_EQ(service->next_sweep_at(), local_moment(2026, 3, 2, 13));
}

// After a usage limit the row stands at a count of 3 with nothing waiting, the same state as after
// a used-up run, and that is what the sweep looks for.
TEST_F(TranscriptRetry, AUsageLimitEndsTheRunAndTheSweepTakesItUp) {
  start({20ms, 20ms, 20ms});
  cloud.fake.fail(kVoice, 429, R"({"detail": "Daily usage limit reached"})");
  const auto note = voice_note("call ada tomorrow");
  service->enqueue_voice(note, "call ada tomorrow", 4.0, true, "req-1");
  ASSERT_TRUE(eventually([&] { return count_of(note) == 3; }));
  EXPECT_EQ(service->waiting_count(), 0u);
  EXPECT_NE(row(note)["last_error"].as_text().find("Daily usage limit reached"), std::string::npos);

  cloud.fake.clear_faults();
  // The fault is cleared first, so the attempt that the sweep plans can succeed.
  EXPECT_EQ(service->run_sweep(), 1u);
  ASSERT_TRUE(eventually([&] { return finished(note); }));
  EXPECT_EQ(note_text(note), "Call ada tomorrow");
  // The sweep starts the count afresh and the successful attempt is counted, so it reads 1 and not
  // 4.
  EXPECT_EQ(count_of(note), 1);
  // The id was given at the first hand-over and must be kept in the row, or the sweep's request
  // could not carry it.
  EXPECT_EQ(cloud.fake.requests_to(kVoice).back().json()["deepgram_request_id"], "req-1");
}

TEST_F(TranscriptRetry, TheSweepTakesFiftyOfTheLastWeekSpacedBy30s) {
  start();
  // 120 used-up rows of the day before, and one dated 20 February, ten days before the clock's
  // date. The entity numbers are padded to three digits so that they sort as text in the order of
  // their numbers.
  db->exec_script(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120)"
      " INSERT INTO transcript_retry_queue (id, queue_type, entity_id, transcript, metadata, retry_count, created_at)"
      " SELECT 'r' || i, 'voice', 'e' || printf('%03d', i), 't', '{}', 3, '2026-03-01 09:00:00' FROM n;"
      "INSERT INTO transcript_retry_queue (id, queue_type, entity_id, transcript, retry_count, created_at)"
      " VALUES ('old', 'voice', 'e000', 't', 3, '2026-02-20 09:00:00');");
  EXPECT_EQ(service->run_sweep(), 50u);
  // Rows are spaced by position: the second waits 1 x 30 s and the fiftieth 49 x 30 s = 1470 s, so
  // the cloud does not get fifty requests at once.
  EXPECT_EQ(service->waiting_delay("e002"), 30s);
  EXPECT_EQ(service->waiting_delay("e050"), milliseconds(1470s));
  EXPECT_EQ(service->waiting_delay("e051"), std::nullopt);
  // The row from February is older than a week and is not taken, although its count is 3 as well.
  EXPECT_EQ(service->waiting_delay("e000"), std::nullopt);
  // Being taken up lowers a row's count below 3; the other rows keep theirs.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_retry_queue WHERE retry_count < 3"), 50);
}

TEST_F(TranscriptRetry, RequeuingReplacesTheRowAndItsWaitingAttempt) {
  // Delays of an hour keep any attempt from running, so the checks see the queue as the calls left
  // it.
  start({1h, 1h, 1h});
  service->enqueue_meeting("m1", "first", {{"audio_duration_seconds", 1}});
  // Gives the row the marks of a run that was under way and then completed, so the checks below
  // can show that each of them is reset.
  db->execute("UPDATE transcript_retry_queue SET retry_count = 2, last_error = 'x', completed_at = '2026-03-01'");
  service->enqueue_meeting("m1", "second", {{"audio_duration_seconds", 2}});
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transcript_retry_queue"), 1);
  EXPECT_EQ(row("m1")["transcript"].as_text(), "second");
  EXPECT_EQ(count_of("m1"), 0);
  EXPECT_FALSE(finished("m1"));
  EXPECT_TRUE(row("m1")["last_error"].is_null());
  // The first hand-over's attempt is replaced. If both were waiting, the meeting would be
  // processed twice.
  EXPECT_EQ(service->waiting_count(), 1u);
}

// The missing duration makes the attempt throw before it can succeed. That must count like a
// failed request and lead to the next delay, not end the run or the loop.
TEST_F(TranscriptRetry, AnAttemptThatRaisesCountsAndTheRunGoesOn) {
  start({10ms, 1h, 1h});
  service->enqueue_meeting("m1", "transcript", nlohmann::json::object());  // no audio_duration_seconds
  ASSERT_TRUE(eventually([&] { return count_of("m1") == 1; }));
  EXPECT_NE(row("m1")["last_error"].as_text().find("audio_duration_seconds"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return service->waiting_delay("m1") == 1h; }));
}

// Covers the state after a restart, when rows are in the table but no attempt is waiting in
// memory. Unfinished rows get a new attempt, and a meeting in "processing" that no row stands for
// is marked failed, as nothing would ever complete it.
TEST_F(TranscriptRetry, StartReplansUnfinishedRowsAndFailsOrphanedMeetings) {
  // Row a is a meeting with one attempt used, b a fresh voice note, c has used its three, and d is
  // two months old. The meeting "orphan" has no row.
  db->exec_script(
      "INSERT INTO meetings (id, title, started_at, processing_status) VALUES"
      " ('orphan', 't', '2026-03-01', 'processing'), ('queued', 't', '2026-03-01', 'processing');"
      "INSERT INTO transcript_retry_queue (id, queue_type, entity_id, transcript, metadata, retry_count, created_at)"
      " VALUES ('a', 'meeting', 'queued', 't', '{\"audio_duration_seconds\": 1}', 1, '2026-03-02 08:00:00'),"
      " ('b', 'voice', 'n1', 't', '{}', 0, '2026-03-02 08:00:00'),"
      " ('c', 'voice', 'n2', 't', '{}', 3, '2026-03-02 08:00:00'),"
      " ('d', 'voice', 'n3', 't', '{}', 0, '2026-01-02 08:00:00');");
  // The queued meeting's attempt waits until the checks are done, so it cannot complete it first.
  cloud.fake.stall(kMeeting, 1h);
  start({1h, 1h, 1h});
  // Second in the re-plan, so it waits one step of 30 s and not the configured hour.
  EXPECT_EQ(service->waiting_delay("n1"), 30s);
  // With three attempts used it is left to the sweep. n3 below is too old to be taken up again.
  EXPECT_EQ(service->waiting_delay("n2"), std::nullopt);
  EXPECT_EQ(service->waiting_delay("n3"), std::nullopt);
  ASSERT_TRUE(cloud.fake.wait_for_requests(kMeeting, 1)) << "the first re-planned row is attempted at once";
  EXPECT_EQ(get_meeting(*db, "orphan")->processing_status, "failed");
  EXPECT_EQ(get_meeting(*db, "queued")->processing_status, "processing");
  // Lets the held request return, so the attempt can end before the fixture stops the service and
  // the loop.
  cloud.fake.end_stalls();
}

// A meeting's whole path: three failed attempts mark it failed, then a sweep succeeds and must
// store as much as an ordinary run would, meaning the summary, title, suggestions and note.
TEST_F(TranscriptRetry, AMeetingFailsAfterThreeAndASweepStoresEverything) {
  start({10ms, 10ms, 10ms});
  models::meetings::MeetingCreate create;
  create.id = "m1";
  create.title = "Weekly";
  create.started_at = "2026-03-02T10:00:00";
  create.attendees = {{"ada@example.com", "Ada", false}};
  create_meeting(*db, create);
  models::content::NoteCreate note;
  note.text = "<p>Mine</p>";
  note.meeting_id = "m1";
  const auto note_id = content::create_note(*db, note).note.id;
  cloud.fake.fail(kMeeting, 503, R"({"detail": "Meetings unavailable"})");
  // The metadata is what the attempt and the later sweep rebuild the job from, so duration,
  // attendees, title and zone go in here.
  service->enqueue_meeting("m1", "We met today. The todo is the deck. Then we left.",
                           {{"audio_duration_seconds", 60}, {"attendees", {{{"email", "ada@example.com"}, {"name", "Ada"}}}},
                            {"meeting_title", "Weekly"}, {"user_timezone", "CET"}});
  ASSERT_TRUE(eventually([&] { return get_meeting(*db, "m1")->processing_status == "failed"; }));
  EXPECT_NE(get_meeting(*db, "m1")->processing_error.value_or("").find("Meetings unavailable"), std::string::npos);

  cloud.fake.clear_faults();
  EXPECT_EQ(service->run_sweep(), 1u);
  ASSERT_TRUE(eventually([&] { return finished("m1"); }));
  const auto meeting = *get_meeting(*db, "m1");
  EXPECT_EQ(meeting.processing_status, "completed");
  // The error of the failed run must be cleared, or a completed meeting would still show it.
  EXPECT_EQ(meeting.processing_error, std::nullopt);
  EXPECT_TRUE(meeting.executive_summary);
  EXPECT_EQ(meeting.suggested_title, "Weekly");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM meeting_suggestions WHERE meeting_id = 'm1'"), 1);
  // The user's own text stays in front of the rule, as when the meeting is processed without a
  // retry.
  EXPECT_NE(note_text(note_id).find("<p>Mine</p><hr/>"), std::string::npos);
}

// The edit comes between the hand-over and the attempt's result. The cleaned-up transcript must
// then not overwrite it, yet the row still counts as finished, so it is not tried again.
TEST_F(TranscriptRetry, AVoiceNoteEditedMeanwhileKeepsTheUsersText) {
  start({30ms, 30ms, 30ms});
  const auto note = voice_note("call ada tomorrow");
  service->enqueue_voice(note, "call ada tomorrow", 4.0, true, std::nullopt);
  models::content::NoteUpdate edit;
  edit.text = utils::Field<std::string>::of("Call Ada on Friday instead");
  content::update_note(*db, note, edit);
  ASSERT_TRUE(eventually([&] { return finished(note); }));
  EXPECT_EQ(note_text(note), "Call Ada on Friday instead");
}

// The back end's shut-down stops the service and ends the loop while an attempt still waits for
// the cloud: whoever drops the service last, it ends once that attempt has, and touches nothing of
// the loop then.
TEST_F(TranscriptRetry, AServiceDroppedWhileItsAttemptRunsEndsAfterItWithTheLoopGone) {
  cloud.fake.stall(kVoice, 1s);
  // A loop of the test's own, which can be destroyed halfway. The fixture's service stays empty,
  // so its destructor skips the stop.
  auto own_loop = std::make_unique<runtime::EventLoop>();
  own_loop->start();
  TranscriptRetryService::Options options;
  options.retry_delays = {0ms, 0ms, 0ms};
  options.clock = [] { return local_moment(2026, 3, 2, 10); };
  // Built directly and not through the init function, so that this pointer is the one owner the
  // test knows of and dropping it can end the service.
  auto retry = std::make_shared<TranscriptRetryService>([this] { return db.connect(); }, options);
  own_loop->run_sync([&] { retry->start(own_loop->context()); });
  const auto note = voice_note("call ada tomorrow");
  retry->enqueue_voice(note, "call ada tomorrow", 4.0, true, std::nullopt);
  // Waits until the request is out. Stopping earlier would cancel a waiting attempt and not meet a
  // running one.
  ASSERT_TRUE(cloud.fake.wait_for_requests(kVoice, 1));

  own_loop->run_sync([&] { retry->stop(); });
  // The loop goes before the service, so what the attempt still does must not post to it or use
  // its timers.
  own_loop.reset();
  // A weak pointer watches the service without keeping it alive.
  const std::weak_ptr<TranscriptRetryService> watched = retry;
  retry.reset();
  EXPECT_TRUE(watched.expired()) << "the running attempt held a reference of its own";
  // The row is complete as soon as reset() has returned, so the service's end waited for the
  // stalled attempt and its write.
  EXPECT_TRUE(finished(note)) << "the running attempt ended its write first";
}

}  // namespace
}  // namespace zoral::services::meetings
