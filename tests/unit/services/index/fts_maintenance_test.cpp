// The hourly full-text check: what one pass reports, and the schedule of passes.
// Writes migrated databases in temporary folders only.
#include "services/index/fts_maintenance.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

using nlohmann::ordered_json;

// Exercises one maintenance pass and the repeating schedule through callbacks that record what
// they receive. A pass is given a function that opens a connection and two callbacks, one for the
// counts of a rebuild and one for a failure. Both callbacks capture `this`, so the RecordedReports
// object must outlive each pass that uses them. The schedule test needs no database, because its
// connection function counts the call and then throws.
struct RecordedReports {
  std::vector<ordered_json> rebuilt;
  int failures = 0;
  services::index::FtsMaintenanceReports reports() {
    return {[this](const ordered_json& fields) { rebuilt.push_back(fields); }, [this] { ++failures; }};
  }
};

TEST(FtsMaintenancePass, ReportsARebuildWithTheFiveCountsOfTheEvent) {
  MigratedDatabase db;
  db->execute("INSERT INTO notes (id, text) VALUES ('n1', 'a'), ('n2', 'b')");
  db->execute("INSERT INTO digests (id, headline, content) VALUES ('d1', 'h', 'c')");
  RecordedReports recorded;
  LogCapture log("zoral.services.fts");
  services::index::run_fts_maintenance_pass([&] { return db.connect(); }, recorded.reports());
  ASSERT_EQ(recorded.rebuilt.size(), 1u);
  // Comparing the dumped text checks key order as well as values, since ordered_json keeps
  // insertion order. The digest has no key here.
  EXPECT_EQ(recorded.rebuilt[0].dump(), R"({"notes":2,"reads":0,"finds":0,"people":0,"events":0})");
  EXPECT_TRUE(log.contains("FTS indexes were out of sync and rebuilt: "));

  // The first pass brought the indexes into step, so this one adds no report.
  services::index::run_fts_maintenance_pass([&] { return db.connect(); }, recorded.reports());
  EXPECT_EQ(recorded.rebuilt.size(), 1u);
  EXPECT_EQ(recorded.failures, 0);
}

TEST(FtsMaintenancePass, AFailedPassIsLoggedAndReportedNeverRaised) {
  RecordedReports recorded;
  LogCapture log("zoral.services.fts");
  // The return type is spelled out because a lambda that only throws would otherwise deduce void.
  auto failing = []() -> std::unique_ptr<database::Connection> { throw std::runtime_error("disk gone"); };
  EXPECT_NO_THROW(services::index::run_fts_maintenance_pass(failing, recorded.reports()));
  EXPECT_EQ(recorded.failures, 1);
  EXPECT_TRUE(log.contains("warning | FTS maintenance check failed: disk gone"));
}

TEST(FtsMaintenanceSchedule, RepeatsUntilStoppedAndStopEndsTheFirstWait) {
  const services::index::FtsMaintenanceReports quiet{[](const ordered_json&) {}, [] {}};
  std::atomic<int> passes = 0;
  auto counting = [&]() -> std::unique_ptr<database::Connection> {
    // Counted before the throw, so reaching 3 also shows that a failing pass does not end the
    // loop.
    ++passes;
    throw std::runtime_error("counted");
  };

  runtime::StopSignal stop;
  std::thread repeating([&] {
    services::index::run_fts_maintenance(stop, counting, quiet,
                                          {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  });
  while (passes < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The signal has to come before join, which would otherwise wait on a loop that goes on.
  stop.set();
  repeating.join();

  passes = 0;
  runtime::StopSignal stopped;
  stopped.set();
  services::index::run_fts_maintenance(stopped, counting, quiet, {std::chrono::hours(1), std::chrono::hours(1)});
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace zoral::test
