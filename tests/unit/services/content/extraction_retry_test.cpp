// The extraction retry chain with its timers on a clock moved by hand: three attempts and one
// exhaustion record, success with enrichment, reads deleted or completed meanwhile.
// Touches the test program's throw-away database, loopback ports and the fake cloud.
#include "services/content/extraction_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "fakes/fake_pages.hpp"
#include "runtime/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_enrichment.hpp"
#include "support/telemetry_capture.hpp"
#include "utils/ids.hpp"

namespace zoral::services::content {
namespace {

using namespace std::chrono_literals;

// Runs the retry service on a real event loop and against loopback pages, while its delays follow
// a clock that moves only when a test advances it. Tests store a read, schedule it, drain the
// attempts with run_every_attempt and then look at the row, the page hits and the recorders.
class ExtractionRetry : public ::testing::Test {
 protected:
  // The database is prepared once for the suite and rows stay between tests, so each test looks up
  // its reads by their fresh ids.
  static void SetUpTestSuite() { database::init_db(app::migrations_folder()); }

  // The loop has to be running before run_sync can hand work to it, and the service needs the
  // loop's context to set timers. One page always refuses with 403, the other serves a full
  // article.
  void SetUp() override {
    connection = database::get_connection();
    test::FakePage refused;
    refused.status = 403;
    pages.set_page("/refused", refused);
    test::FakePage article;
    article.body = test::article_page_html();
    pages.set_page("/article", article);
    loop.start();
    // The service opens connections of its own through this function, apart from the fixture's
    // connection. The 20 ms delay is measured on the manual clock, so no test waits for it in real
    // time.
    service = std::make_shared<ExtractionRetryService>([] { return database::get_connection(); },
                                                       ExtractionRetryService::Options{20ms, clock});
    loop.run_sync([&] { service->start(loop.context()); });
  }

  // The service is stopped on the loop, so this must come before the loop itself stops. One test
  // has already stopped the service by then, so stopping must work twice.
  void TearDown() override {
    loop.run_sync([&] { service->stop(); });
    loop.stop();
  }

  // Starts with an old page title and thumbnail, so a test can tell a cleared field from a kept
  // one. A missing title is stored as NULL, while "" stays an empty string.
  std::string insert_read(const std::string& path, const std::optional<std::string>& title = std::nullopt,
                          const std::string& status = "failed") {
    const std::string id = utils::new_id();
    connection->execute(
        "INSERT INTO reads (id, url, title, extraction_status, og_title, thumbnail_url, date_added)"
        " VALUES (?, ?, ?, ?, 'Old page title', 'https://img.example/old.png', '2024-01-01')",
        {id, pages.url(path), title, status});
    return id;
  }

  // Reads the row afresh on each call and expects it to exist: the result is dereferenced
  // unchecked.
  database::Row row(const std::string& id) { return *connection->query_one("SELECT * FROM reads WHERE id = ?", {id}); }

  // Lets the clock run until the service has no attempt left: each waiting attempt comes due in
  // turn and runs to its end. After it nothing more can happen, so no step that should not have
  // followed can still be on its way.
  void run_every_attempt() {
    // A running attempt may schedule the next one, so the pending count settles the matter only
    // once none is active. For a page that always fails, the clock moves three times and the
    // fourth check finds nothing waiting.
    for (;;) {
      ASSERT_TRUE(test::eventually([&] { return service->get_active_count() == 0; }));
      if (service->get_pending_count() == 0) return;
      // A step of 60 seconds lies far beyond the delays used here, so a waiting attempt is sure to
      // be due.
      clock->advance_to(clock->seconds() + 60);
    }
  }

  test::FakePageServer pages;
  std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
  std::unique_ptr<database::Connection> connection;
  runtime::EventLoop loop;
  std::shared_ptr<ExtractionRetryService> service;
  test::ScopedEnrichmentRecorder enrichment;
};

TEST_F(ExtractionRetry, AnUnreachablePageIsTriedThreeTimesThenReportedOnce) {
  test::TelemetryCapture telemetry;
  const std::string id = insert_read("/refused");
  service->schedule_retry(id);
  run_every_attempt();
  EXPECT_EQ(row(id)["extraction_retry_count"].as_int(), 3);
  EXPECT_EQ(row(id)["extraction_status"].as_text(), "failed");
  // Three attempts with two downloads each make six hits.
  EXPECT_EQ(pages.hits("/refused"), 6u) << "two downloads per attempt";

  std::vector<nlohmann::json> exhausted;
  for (const auto& record : telemetry.records())
    if (record["event"] == "extraction_exhausted") exhausted.push_back(record);
  // The record is written for the read as a whole and not for each failed attempt, so three
  // failures leave one.
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(exhausted[0]["error_type"], "max_retries");
  EXPECT_EQ(exhausted[0]["retry_count"], 3);
  EXPECT_EQ(exhausted[0]["final_status"], "failed");
  EXPECT_TRUE(enrichment->requests().empty());
}

TEST_F(ExtractionRetry, AnAttemptThatFindsNothingClearsThePageFieldsButKeepsTheThumbnail) {
  const std::string id = insert_read("/refused", std::nullopt, "metadata_only");
  // With two attempts already counted, one more reaches the limit of three, so exactly one attempt
  // runs.
  connection->execute("UPDATE reads SET extraction_retry_count = 2 WHERE id = ?", {id});
  service->schedule_retry(id);
  run_every_attempt();
  const auto stored = row(id);
  // The attempt lowers the grade from metadata_only to failed: the status follows the latest
  // result, not the best one.
  EXPECT_EQ(stored["extraction_status"].as_text(), "failed");
  EXPECT_TRUE(stored["og_title"].is_null());
  EXPECT_EQ(stored["thumbnail_url"].as_text(), "https://img.example/old.png");
  EXPECT_EQ(pages.hits("/refused"), 2u) << "only the third attempt was left";
}

TEST_F(ExtractionRetry, ASuccessfulAttemptFillsAnEmptyTitleAndAsksForEnrichment) {
  // An empty title counts as missing, so the page's title may replace it.
  const std::string id = insert_read("/article", "");
  service->schedule_retry(id);
  run_every_attempt();
  const auto stored = row(id);
  EXPECT_EQ(stored["extraction_status"].as_text(), "full");
  EXPECT_EQ(stored["title"].as_text(), "Tidal Power Comes of Age");
  EXPECT_EQ(stored["extraction_retry_count"].as_int(), 1) << "no attempt after full content";
  EXPECT_EQ(enrichment->requests(), (std::vector<test::EnrichmentRequest>{{id, "read", 5s}}));
  // The new title must reach the full-text index too, not just the table.
  EXPECT_EQ(connection->query("SELECT rowid FROM reads_fts WHERE reads_fts MATCH 'tidal'").size(), 1u);
}

TEST_F(ExtractionRetry, AGivenTitleIsKept) {
  // Same page as in the test before, but the title is not empty and so wins over the page's own.
  const std::string id = insert_read("/article", "Mine");
  service->schedule_retry(id);
  run_every_attempt();
  EXPECT_EQ(row(id)["title"].as_text(), "Mine");
}

TEST_F(ExtractionRetry, ReadsDeletedOrCompletedBeforeTheirAttemptAreLeftAlone) {
  const std::string deleted = insert_read("/refused");
  const std::string completed = insert_read("/refused");
  service->schedule_retry(deleted);
  service->schedule_retry(completed);
  service->schedule_retry(completed);  // already waiting: not twice
  EXPECT_EQ(service->get_pending_count(), 2u);
  // Both rows change after scheduling, so the service has to look at the row again when the
  // attempt comes due.
  connection->execute("UPDATE reads SET is_deleted = 1 WHERE id = ?", {deleted});
  connection->execute("UPDATE reads SET extraction_status = 'full' WHERE id = ?", {completed});
  run_every_attempt();
  // A skipped read does not use up an attempt, and no page is requested for it.
  EXPECT_EQ(row(deleted)["extraction_retry_count"].as_int(), 0);
  EXPECT_EQ(row(completed)["extraction_retry_count"].as_int(), 0);
  EXPECT_EQ(pages.hits("/refused"), 0u);
  EXPECT_EQ(service->get_pending_count(), 0u);
}

TEST_F(ExtractionRetry, StopCancelsWaitingAttemptsAndAServiceWithoutLoopSchedulesNothing) {
  const std::string id = insert_read("/refused");
  // This service is never started, so it has no loop to set a timer on and drops the request
  // instead of keeping it.
  auto idle = std::make_shared<ExtractionRetryService>([] { return database::get_connection(); },
                                                       ExtractionRetryService::Options{10ms, clock});
  idle->schedule_retry(id);
  EXPECT_EQ(idle->get_pending_count(), 0u);

  service->schedule_retry(id, 100ms);
  loop.run_sync([&] { service->stop(); });
  EXPECT_EQ(service->get_pending_count(), 0u);
  // Sixty seconds is well past the 100 ms delay, so a timer that survived the stop would fire
  // here.
  clock->advance_to(60);
  EXPECT_EQ(service->get_active_count(), 0u) << "no attempt started";
  EXPECT_EQ(pages.hits("/refused"), 0u);
}

}  // namespace
}  // namespace zoral::services::content
