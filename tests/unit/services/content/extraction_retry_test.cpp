// The extraction retry chain on a running event loop with millisecond delays: three attempts
// and one exhaustion record, success with enrichment, reads deleted or completed meanwhile.
// Touches the test program's throw-away database, loopback ports and the fake cloud.
#include "services/content/extraction_retry.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "fakes/fake_pages.hpp"
#include "runtime/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/recording_enrichment.hpp"
#include "support/telemetry_capture.hpp"
#include "utils/ids.hpp"

namespace zoral::services::content {
namespace {

using namespace std::chrono_literals;

class ExtractionRetry : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { database::init_db(app::migrations_folder()); }

  void SetUp() override {
    connection = database::get_connection();
    test::FakePage refused;
    refused.status = 403;
    pages.set_page("/refused", refused);
    test::FakePage article;
    article.body = test::article_page_html();
    pages.set_page("/article", article);
    loop.start();
    service = std::make_shared<ExtractionRetryService>([] { return database::get_connection(); },
                                                       ExtractionRetryService::Options{20ms});
    loop.run_sync([&] { service->start(loop.context()); });
  }

  void TearDown() override {
    loop.run_sync([&] { service->stop(); });
    loop.stop();
  }

  std::string insert_read(const std::string& path, const std::optional<std::string>& title = std::nullopt,
                          const std::string& status = "failed") {
    const std::string id = utils::new_id();
    connection->execute(
        "INSERT INTO reads (id, url, title, extraction_status, og_title, thumbnail_url, date_added)"
        " VALUES (?, ?, ?, ?, 'Old page title', 'https://img.example/old.png', '2024-01-01')",
        {id, pages.url(path), title, status});
    return id;
  }

  database::Row row(const std::string& id) { return *connection->query_one("SELECT * FROM reads WHERE id = ?", {id}); }

  // Waits until the row's attempt count reaches `count`, then a little longer so that an attempt
  // that should not follow would show.
  void wait_for_attempts(const std::string& id, std::int64_t count) {
    test::eventually([&] { return row(id)["extraction_retry_count"].as_int() >= count; });
    std::this_thread::sleep_for(150ms);
  }

  test::FakePageServer pages;
  std::unique_ptr<database::Connection> connection;
  runtime::EventLoop loop;
  std::shared_ptr<ExtractionRetryService> service;
  test::ScopedEnrichmentRecorder enrichment;
};

TEST_F(ExtractionRetry, AnUnreachablePageIsTriedThreeTimesThenReportedOnce) {
  test::TelemetryCapture telemetry;
  const std::string id = insert_read("/refused");
  service->schedule_retry(id);
  wait_for_attempts(id, 3);
  EXPECT_EQ(row(id)["extraction_retry_count"].as_int(), 3);
  EXPECT_EQ(row(id)["extraction_status"].as_text(), "failed");
  EXPECT_EQ(pages.hits("/refused"), 6u) << "two downloads per attempt";

  std::vector<nlohmann::json> exhausted;
  for (const auto& record : telemetry.records())
    if (record["event"] == "extraction_exhausted") exhausted.push_back(record);
  ASSERT_EQ(exhausted.size(), 1u);
  EXPECT_EQ(exhausted[0]["error_type"], "max_retries");
  EXPECT_EQ(exhausted[0]["retry_count"], 3);
  EXPECT_EQ(exhausted[0]["final_status"], "failed");
  EXPECT_TRUE(enrichment->requests().empty());
}

TEST_F(ExtractionRetry, AnAttemptThatFindsNothingClearsThePageFieldsButKeepsTheThumbnail) {
  const std::string id = insert_read("/refused", std::nullopt, "metadata_only");
  connection->execute("UPDATE reads SET extraction_retry_count = 2 WHERE id = ?", {id});
  service->schedule_retry(id);
  wait_for_attempts(id, 3);
  const auto stored = row(id);
  EXPECT_EQ(stored["extraction_status"].as_text(), "failed");
  EXPECT_TRUE(stored["og_title"].is_null());
  EXPECT_EQ(stored["thumbnail_url"].as_text(), "https://img.example/old.png");
  EXPECT_EQ(pages.hits("/refused"), 2u) << "only the third attempt was left";
}

TEST_F(ExtractionRetry, ASuccessfulAttemptFillsAnEmptyTitleAndAsksForEnrichment) {
  const std::string id = insert_read("/article", "");
  service->schedule_retry(id);
  wait_for_attempts(id, 1);
  const auto stored = row(id);
  EXPECT_EQ(stored["extraction_status"].as_text(), "full");
  EXPECT_EQ(stored["title"].as_text(), "Tidal Power Comes of Age");
  EXPECT_EQ(stored["extraction_retry_count"].as_int(), 1) << "no attempt after full content";
  EXPECT_EQ(enrichment->requests(), (std::vector<test::EnrichmentRequest>{{id, "read", 5s}}));
  EXPECT_EQ(connection->query("SELECT rowid FROM reads_fts WHERE reads_fts MATCH 'tidal'").size(), 1u);
}

TEST_F(ExtractionRetry, AGivenTitleIsKept) {
  const std::string id = insert_read("/article", "Mine");
  service->schedule_retry(id);
  wait_for_attempts(id, 1);
  EXPECT_EQ(row(id)["title"].as_text(), "Mine");
}

TEST_F(ExtractionRetry, ReadsDeletedOrCompletedBeforeTheirAttemptAreLeftAlone) {
  const std::string deleted = insert_read("/refused");
  const std::string completed = insert_read("/refused");
  service = std::make_shared<ExtractionRetryService>([] { return database::get_connection(); },
                                                     ExtractionRetryService::Options{1s});
  loop.run_sync([&] { service->start(loop.context()); });
  service->schedule_retry(deleted);
  service->schedule_retry(completed);
  service->schedule_retry(completed);  // already waiting: not twice
  EXPECT_EQ(service->get_pending_count(), 2u);
  // The delay is long enough for both updates to land first even on a loaded machine.
  connection->execute("UPDATE reads SET is_deleted = 1 WHERE id = ?", {deleted});
  connection->execute("UPDATE reads SET extraction_status = 'full' WHERE id = ?", {completed});
  test::eventually([&] { return service->get_pending_count() == 0; });
  std::this_thread::sleep_for(150ms);  // an attempt that wrongly went ahead would show by now
  EXPECT_EQ(row(deleted)["extraction_retry_count"].as_int(), 0);
  EXPECT_EQ(row(completed)["extraction_retry_count"].as_int(), 0);
  EXPECT_EQ(pages.hits("/refused"), 0u);
  EXPECT_EQ(service->get_pending_count(), 0u);
}

TEST_F(ExtractionRetry, StopCancelsWaitingAttemptsAndAServiceWithoutLoopSchedulesNothing) {
  const std::string id = insert_read("/refused");
  auto idle = std::make_shared<ExtractionRetryService>([] { return database::get_connection(); },
                                                       ExtractionRetryService::Options{10ms});
  idle->schedule_retry(id);
  EXPECT_EQ(idle->get_pending_count(), 0u);

  service->schedule_retry(id, 100ms);
  loop.run_sync([&] { service->stop(); });
  EXPECT_EQ(service->get_pending_count(), 0u);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(pages.hits("/refused"), 0u);
}

}  // namespace
}  // namespace zoral::services::content
