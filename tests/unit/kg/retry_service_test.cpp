// The knowledge graph's retry service: delays, exhaustion and its report, one pending attempt
// per key, stop, the daily sweep's time (injected clock, daylight saving) and stagger, and a
// failed embedding retried until the fake cloud service answers.
#include "kg/retry_service.hpp"

#include <gtest/gtest.h>


#include "kg/embeddings.hpp"
#include "runtime/event_loop.hpp"
#include "support/cloud_client.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "support/telemetry_capture.hpp"

namespace zoral::kg {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

using test::eventually;

class RetryServiceTest : public ::testing::Test {
 protected:
  // Gives the service a way to open its own connections. The function captures the fixture, so a
  // service must not outlive it; the tests hold theirs in local variables.
  std::shared_ptr<KGRetryService> make_service(KGRetryOptions options = {}) {
    return std::make_shared<KGRetryService>([this] { return db.connect(); }, std::move(options));
  }
  // The maximum over no rows is NULL, which becomes -1. That keeps an item without a debt row (-1)
  // apart from one that is owed with no failures counted (0).
  std::int64_t count_of(const std::string& id) {
    return db.count("SELECT coalesce(max(retry_count), -1) FROM kg_embedding_debts WHERE content_id = ?", {id});
  }

  test::MigratedDatabase db;
  asio::io_context idle_loop;  // never run: timers stay pending, so nothing fires under a test
};

TEST_F(RetryServiceTest, DelaysGrowAndTheEighthFailureIsReportedExhausted) {
  // The delay stops growing at the sixth attempt; attempts 7 and 12 check that numbers past the
  // end of the table keep its last value.
  const std::vector<std::pair<int, std::chrono::seconds>> delays = {
      {1, 60s}, {2, 300s}, {3, 900s}, {4, 3600s}, {5, 14400s}, {6, 43200s}, {7, 43200s}, {12, 43200s}};
  auto service = make_service();
  for (const auto& [attempt, delay] : delays) EXPECT_EQ(service->retry_delay(attempt), delay) << attempt;

  test::TelemetryCapture telemetry;
  test::LogCapture log("zoral.kg");
  service->start(idle_loop);
  // The failure count lives in the database, so each call continues where the previous one
  // stopped.
  for (int failure = 1; failure <= 8; ++failure) service->schedule_embedding_retry("note", "n1", 0, "HTTP 500");
  EXPECT_EQ(count_of("n1"), 8);
  EXPECT_TRUE(log.contains("Scheduling embedding retry for note/n1 chunk 0 in 60s (attempt 1)"));
  EXPECT_TRUE(log.contains("Scheduling embedding retry for note/n1 chunk 0 in 43200s (attempt 7)"));
  // The eighth failure is logged as exhausted, while the seventh was still logged with a delay.
  EXPECT_TRUE(log.contains("Embedding note/n1 chunk 0 exhausted retries (8)"));
  // Every failure counted, one attempt pending: the first one's.
  EXPECT_EQ(service->pending_retries(), (std::map<std::string, std::chrono::milliseconds>{{"embedding:note:n1:0", 60s}}));
  const auto records = telemetry.records();
  // Eight failures give one report: the first seven send nothing.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["event"], "kg_embedding_exhausted");
  EXPECT_EQ(records[0]["error_type"], "max_retries");
  EXPECT_EQ(records[0]["content_type"], "note");
}

TEST_F(RetryServiceTest, StopCancelsEveryPendingAttempt) {
  auto service = make_service();
  service->start(idle_loop);
  for (const auto* id : {"a", "b", "c"}) service->schedule_embedding_retry("note", id, 0, "failed");
  EXPECT_EQ(service->pending_retries().size(), 3u);
  test::LogCapture log("zoral.kg");
  const auto logger = log::get("zoral.kg");
  const auto level = logger->level();
  // The cancel messages are logged at debug level, so the level is lowered just around stop and
  // then put back, because the logger is shared with the rest of the process.
  logger->set_level(spdlog::level::debug);
  service->stop();
  logger->set_level(level);
  EXPECT_TRUE(service->pending_retries().empty());
  for (const auto* id : {"a", "b", "c"}) EXPECT_TRUE(log.contains(std::string("Retry cancelled for embedding:note:") + id + ":0"));
  // Stop drops the timer of the daily sweep along with the retries.
  EXPECT_FALSE(service->next_sweep_at());
  // Stopped, the service counts but schedules nothing.
  service->schedule_embedding_retry("note", "a", 0, "failed");
  EXPECT_TRUE(service->pending_retries().empty());
  // One failure before the stop and one after it: the debt is stored, so the count outlives the
  // timers.
  EXPECT_EQ(count_of("a"), 2);
}

TEST_F(RetryServiceTest, AResetCancelsTheWaitingNamingsAlone) {
  auto service = make_service();
  service->start(idle_loop);
  db->execute("INSERT INTO kg_threads (id) VALUES ('t1'), ('t2')");
  service->schedule_thread_naming_retry("t1", "failed");
  service->schedule_thread_naming_retry("t2", "failed");
  service->schedule_embedding_retry("note", "n1", 0, "failed");
  ASSERT_TRUE(service->thread_naming_pending("t1"));
  // Returns how many attempts it cancelled, here one for each thread.
  EXPECT_EQ(service->cancel_thread_naming_retries(), 2u);
  EXPECT_FALSE(service->thread_naming_pending("t1"));
  EXPECT_EQ(service->pending_retries().size(), 1u);
  // The embedding attempt stays because a graph reset keeps embeddings, while the threads waiting
  // for a name are deleted by it.
  EXPECT_TRUE(service->pending_retries().contains("embedding:note:n1:0"));
  service->stop();
}

TEST_F(RetryServiceTest, TheSweepIsDueAtOneOClockLocalTime) {
  // Set before the cases are built, since their moments are given in local time.
  test::ScopedTimezone zone("Europe/Berlin");
  struct Case {
    const char* name;
    system_clock::time_point now;
    // Elapsed time, not wall-clock difference. From 13:00 on 28 March (12:00 UTC) to 13:00 the
    // next day (11:00 UTC) is 23 hours; in October the same step goes from 11:00 to 12:00 UTC, 25
    // hours. Adding a fixed 24 hours would miss one o'clock on both nights.
    std::chrono::seconds wait;
  };
  const std::vector<Case> cases = {
      {"half a minute before", test::local_moment(2026, 6, 1, 12, 59, 30), 30s},
      {"at one o'clock: tomorrow", test::local_moment(2026, 6, 1, 13, 0, 0), 24h},
      {"the night the clocks go forward", test::local_moment(2026, 3, 28, 13, 0, 0), 23h},
      {"the night they go back", test::local_moment(2026, 10, 24, 13, 0, 0), 25h},
  };
  for (const auto& c : cases) {
    KGRetryOptions options;
    // A frozen clock, holding its own copy of the moment, so the expected time is exact. At 13:00
    // sharp the next sweep is the following day's.
    options.clock = [now = c.now] { return now; };
    auto service = make_service(options);
    service->start(idle_loop);
    EXPECT_EQ(service->next_sweep_at(), c.now + c.wait) << c.name;
    service->stop();
  }
}

TEST_F(RetryServiceTest, TheSweepRunsWhenItsTimeComesAndArmsTheNextDay) {
  // Shifts real time so that the service starts at 12:59:59.8, 200 milliseconds before the sweep
  // is due.
  const auto offset = test::local_moment(2026, 6, 1, 12, 59, 59) + 800ms - system_clock::now();
  KGRetryOptions options;
  // The clock keeps running, unlike the frozen one above: it must have passed 13:00 when the next
  // sweep is worked out, or the same day would be chosen again.
  options.clock = [offset] { return system_clock::now() + offset; };
  test::LogCapture log("zoral.kg");
  runtime::EventLoop loop;
  loop.start();
  auto service = make_service(options);
  // Starts the service on the loop's own thread.
  loop.run_sync([&] { service->start(loop.context()); });
  EXPECT_TRUE(eventually([&] { return log.contains("No KG operations need retry"); }));
  // Waited for separately, because the log line may appear before the next day's timer is set.
  EXPECT_TRUE(eventually([&] { return service->next_sweep_at() == test::local_moment(2026, 6, 2, 13, 0, 0); }));
  service->stop();
  loop.stop();
}

TEST_F(RetryServiceTest, TheSweepTakesExhaustedItemsOfThirtyDaysAndStaggersThem) {
  // Retry counts 7 to 11, all of which the sweep takes; the item at 6 below marks the other side
  // of the limit.
  for (int i = 0; i < 5; ++i)
    db->execute("INSERT INTO kg_embedding_debts (content_type, content_id, retry_count) VALUES ('note', ?, ?)",
                {"n" + std::to_string(i), 7 + i});
  db->execute("INSERT INTO kg_embedding_debts (content_type, content_id, retry_count) VALUES ('note', 'pending', 6)");
  // Its count of 8 would qualify, so its age alone keeps it out.
  db->execute("INSERT INTO kg_embedding_debts (content_type, content_id, retry_count, updated_at)"
              " VALUES ('note', 'old', 8, datetime('now', '-31 days'))");
  auto service = make_service();
  service->start(idle_loop);
  EXPECT_EQ(service->run_daily_sweep(), 5u);
  std::vector<std::chrono::milliseconds> delays;
  // The map is ordered by key, so the delays come out for n0 to n4 in turn, thirty seconds apart.
  for (const auto& [key, delay] : service->pending_retries()) delays.push_back(delay);
  EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{0s, 30s, 60s, 90s, 120s}));
  // A swept item starts again from zero failures and so gets the whole series of delays anew.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_embedding_debts WHERE retry_count = 0"), 5);
  EXPECT_EQ(count_of("pending"), 6);
  EXPECT_EQ(count_of("old"), 8);
}

TEST_F(RetryServiceTest, AFailedAttemptSchedulesTheNextAndASuccessSettlesTheItem) {
  test::InstalledCloudClient cloud;
  const std::string text = "Planning the garden beds for spring with tomatoes and beans";
  for (const auto* id : {"n1", "n2"})
    db->execute("INSERT INTO notes (id, text, date, timestamp) VALUES (?, ?, date('now'), 'now')", {id, text});
  // Embedded while the cloud still answers. Its text is the same as that of n1, so a similarity
  // between the two is expected once n1 succeeds.
  ASSERT_EQ(embed_item(*db, "note", "n2").stored, 1);

  KGRetryOptions options;
  options.delays = {20ms, 300ms};  // time enough to mend the cloud before the third attempt
  runtime::EventLoop loop;
  loop.start();
  auto service = make_service(options);
  loop.run_sync([&] { service->start(loop.context()); });
  // The fault is set after n2 is stored and applies to the direct call and to the attempts that
  // follow it.
  cloud.fake.fail("/api/embed", 500, R"({"detail": "down"})");
  const auto failed = embed_item(*db, "note", "n1");
  ASSERT_EQ(failed.shortfall, EmbeddingShortfall::failed);
  // Counts the first failure and arms the attempt that runs 20 milliseconds later.
  service->schedule_embedding_retry("note", "n1", 0, *failed.error);
  EXPECT_TRUE(eventually([&] { return count_of("n1") >= 2; }));  // the attempt failed and counted
  cloud.fake.clear_faults();
  // The debt row is gone, not merely set to zero: success settles the item.
  EXPECT_TRUE(eventually([&] { return count_of("n1") == -1; }));
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_embeddings WHERE content_id = 'n1'"), 1);
  // The retried embedding also finds its neighbours, as a first-time one would.
  EXPECT_EQ(db.count("SELECT count(*) FROM kg_content_similarities WHERE source_id = 'n1' AND target_id = 'n2'"), 1);
  service->stop();
  loop.stop();
}

TEST_F(RetryServiceTest, AnAttemptWhileTheGraphsCloudUseIsOffCallsNothingAndOwesTheItem) {
  test::InstalledCloudClient cloud;
  db->execute("INSERT INTO notes (id, text, date, timestamp) VALUES ('n1', 'A note long enough to embed', date('now'), 'now')");
  // Switches off the graph's cloud use before the service starts, so the attempt below already
  // finds it off.
  db->execute("INSERT INTO ai_settings (setting_key, setting_value) VALUES ('kg_enabled', 'false')");
  KGRetryOptions options;
  options.delays = {10ms};
  runtime::EventLoop loop;
  loop.start();
  auto service = make_service(options);
  loop.run_sync([&] { service->start(loop.context()); });
  service->schedule_embedding_retry("note", "n1", 0, "HTTP 500");
  // The scheduled failure set the count to 1; the attempt brings it back to 0 and keeps the row.
  // The item is still owed, but being switched off does not count as a failure.
  EXPECT_TRUE(eventually([&] { return count_of("n1") == 0; }));
  // Checked after the count has changed, so the attempt is known to have run by then.
  EXPECT_TRUE(cloud.fake.requests_to("/api/embed").empty());
  service->stop();
  loop.stop();
}

}  // namespace
}  // namespace zoral::kg
