// The import task service on a real event loop: stale rows failed at start, runs that complete
// or fail with their counts and cut error text, the active-task rule, one source's runs one
// after the other, counts that move during a run, and stop then start.
#include "services/imports/import_tasks.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "runtime/event_loop.hpp"
#include "support/fake_drive.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using models::integrations::AppleNoteImport;
using models::integrations::ImportTask;
using services::imports::ImportTaskService;

// Makes numbered notes and runs ImportTaskService with them against a migrated database. A test
// calls start(), submits under a task id of its own choosing, and polls the task's row until the
// run has ended, since a submission returns before its work is done. Starting the service also
// fails the rows still open, so a test that needs pending or running rows to survive inserts them
// after start(). The ids depend on prefix and number alone: two calls with the same arguments give
// the same notes, which is how a second run meets duplicates.
std::vector<AppleNoteImport> notes(int count, const std::string& prefix = "n") {
  std::vector<AppleNoteImport> list;
  for (int i = 0; i < count; ++i)
    list.push_back({prefix + std::to_string(i), "Note " + std::to_string(i), "<div>body " + std::to_string(i) + "</div>",
                    "2026-01-10T08:00:00Z", "2026-01-15T10:30:00Z", "Notes"});
  return list;
}

class ImportTasks : public ::testing::Test {
 protected:
  // The service is built here but not started, so that a test can put rows in the table first and
  // see what the start does to them.
  void SetUp() override {
    loop.start();
    service = std::make_shared<ImportTaskService>([this] { return db.connect(); }, ImportTaskService::Options{});
  }
  // The service stops and is released while the loop it was started on still runs; the loop stops
  // last.
  void TearDown() override {
    service->stop();
    service.reset();
    loop.stop();
  }
  void start() {
    // Tests read rows right after this call, so it has to wait until the service's start has run
    // on the loop.
    loop.run_sync([this] { service->start(loop.context()); });
  }
  // The task once it completed or failed.
  ImportTask finished(const std::string& task_id) {
    // Up to 2000 looks 10 ms apart, so a run gets at least 20 seconds before the test gives up.
    for (int i = 0; i < 2000; ++i) {
      if (auto task = service->get_task_status(task_id); task && (task->status == "completed" || task->status == "failed"))
        return *task;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A function that returns a value cannot use the fatal ASSERT macros. This records the
    // failure, and the caller goes on with an empty task.
    ADD_FAILURE() << "task " << task_id << " did not finish";
    return {};
  }

  // Declared first and so destroyed last: the service's connection factory reaches this database
  // through the fixture.
  MigratedDatabase db;
  runtime::EventLoop loop;
  std::shared_ptr<ImportTaskService> service;
};

TEST_F(ImportTasks, StartFailsTheRowsAPreviousProcessLeftOpen) {
  // Inserted before the start, as if left by an earlier process. Both open states must end as
  // failed, and the completed row must keep its status.
  db->exec_script(
      "INSERT INTO import_tasks (id, source, status) VALUES ('p', 'apple_notes', 'pending'),"
      " ('r', 'google_docs', 'running'), ('c', 'apple_notes', 'completed')");
  start();
  for (const char* id : {"p", "r"}) {
    const auto task = service->get_task_status(id);
    EXPECT_EQ(task->status, "failed");
    EXPECT_EQ(task->error_message, "Server restarted during import");
    EXPECT_TRUE(task->completed_at);
  }
  EXPECT_EQ(service->get_task_status("c")->status, "completed");
  EXPECT_FALSE(service->get_task_status("never-submitted"));
}

TEST_F(ImportTasks, AnAppleRunCompletesWithItsCountsAndAnEmptyOneWithNothing) {
  start();
  service->submit_apple_notes("t1", notes(3));
  // An empty list still gets a task row that reaches completed, so whoever polls the id sees an
  // end.
  service->submit_apple_notes("t-empty", {});
  const auto task = finished("t1");
  EXPECT_EQ(task.source, "apple_notes");
  EXPECT_EQ(task.total_items, 3);
  EXPECT_EQ(task.imported_count, 3);
  EXPECT_EQ(task.error_message, "");
  const auto empty = finished("t-empty");
  EXPECT_EQ(empty.status, "completed");
  EXPECT_EQ(empty.total_items, 0);
  EXPECT_EQ(empty.imported_count + empty.skipped_count + empty.failed_count, 0);
}

// Two runs of the same notes at once would both store them: a source's runs go one by one.
TEST_F(ImportTasks, RunsOfOneSourceDoNotStoreTheSameNotesTwice) {
  start();
  service->submit_apple_notes("first", notes(40));
  service->submit_apple_notes("second", notes(40));
  // The sums leave open which run goes first. Both submit n0 to n39, so of 80 notes 40 are
  // imported and 40 skipped; overlapping runs could import more than 40.
  EXPECT_EQ(finished("first").imported_count + finished("second").imported_count, 40);
  EXPECT_EQ(finished("second").skipped_count + finished("first").skipped_count, 40);
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE source = 'apple_notes'"), 40);
}

TEST_F(ImportTasks, AFailedRunKeepsTheFirst500CharactersOfItsError) {
  const std::string long_error(600, 'e');
  // The abort comes from the database itself and fails the whole run, not just one note. Of its
  // 600 characters the first 500 are kept, with no prefix in front.
  db->exec_script("CREATE TRIGGER no_folders BEFORE INSERT ON folders BEGIN SELECT RAISE(ABORT, '" + long_error +
                  "'); END;");
  start();
  service->submit_apple_notes("doomed", notes(1));
  const auto task = finished("doomed");
  EXPECT_EQ(task.status, "failed");
  EXPECT_EQ(task.error_message, std::string(500, 'e'));
  EXPECT_TRUE(task.completed_at);
}

TEST_F(ImportTasks, ADriveRunThatFetchedNothingCompletesWithEveryIdFailed) {
  FakeDrive fake;
  start();
  // Unlike a database error, ids that cannot be fetched are counted one by one: the run still
  // completes and its error text stays empty.
  service->submit_google_docs("drive", fake.drive_token, {"missing-1", "missing-2"});
  const auto task = finished("drive");
  EXPECT_EQ(task.status, "completed");
  EXPECT_EQ(task.total_items, 2);
  EXPECT_EQ(task.failed_count, 2);
  EXPECT_EQ(task.error_message, "");
}

TEST_F(ImportTasks, TheActiveTaskIsTheLatestRunningElseOneFinishedInTheLastFiveMinutes) {
  start();
  EXPECT_FALSE(service->get_active_task());
  db->exec_script(
      "INSERT INTO import_tasks (id, source, status, completed_at) VALUES"
      " ('old', 'apple_notes', 'completed', datetime('now', '-10 minutes')),"
      " ('waiting', 'apple_notes', 'pending', NULL)");
  // Neither row counts: "old" ended ten minutes ago, outside the five-minute window, and "waiting"
  // is pending, not running.
  EXPECT_FALSE(service->get_active_task());
  db->exec_script(
      "INSERT INTO import_tasks (id, source, status, completed_at) VALUES"
      " ('recent', 'apple_notes', 'failed', datetime('now', '-1 minutes')),"
      " ('latest', 'google_docs', 'completed', datetime('now', '-30 seconds'))");
  // Both new rows lie inside the window, and a failed task counts like a completed one. The later
  // end wins: 30 seconds ago beats one minute.
  EXPECT_EQ(service->get_active_task()->id, "latest");
  db->exec_script(
      "INSERT INTO import_tasks (id, source, status) VALUES ('run-1', 'apple_notes', 'running'),"
      " ('run-2', 'google_docs', 'running')");
  // A running task goes before any finished one, however recent, and of two running the later one
  // is taken.
  EXPECT_EQ(service->get_active_task()->id, "run-2");
}

TEST_F(ImportTasks, TheCountsMoveDuringALongRun) {
  start();
  service->submit_apple_notes("long", notes(600));
  std::int64_t seen_part_way = 0;
  for (int i = 0; i < 4000 && !seen_part_way; ++i) {
    const auto task = service->get_task_status("long");
    // Both bounds are strict, so neither the zero at the beginning nor the final 600 can pass for
    // progress. A service that wrote its counts just once, at the end, would fail here.
    if (task && task->status == "running" && task->imported_count > 0 && task->imported_count < 600)
      seen_part_way = task->imported_count;
    if (task && task->status == "completed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GT(seen_part_way, 0);
  EXPECT_EQ(finished("long").imported_count, 600);
}

TEST_F(ImportTasks, AfterStopNothingIsScheduledAndTheNextStartFailsTheRow) {
  start();
  service->stop();
  // A stopped service still records the submission, but nothing runs it. The row stays pending
  // until the next start treats it like any other row left open.
  service->submit_apple_notes("while-stopped", notes(1));
  EXPECT_EQ(service->get_task_status("while-stopped")->status, "pending");
  start();
  EXPECT_EQ(service->get_task_status("while-stopped")->status, "failed");
  // Shows that the same service object takes work again after a stop and a second start.
  service->submit_apple_notes("after-restart", notes(1));
  EXPECT_EQ(finished("after-restart").status, "completed");
}

}  // namespace
}  // namespace zoral::test
