// The calendar polling service on short injected delays: with no account it opens a connection
// and calls nobody, `stop` before the first pass ends it without one, a failed pass does not end
// the loop, a polled pass mirrors the account, and a burst of pushes runs at most two passes.
#include "services/integrations/calendar_polling.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/google_sync_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using namespace std::chrono_literals;

constexpr const char* kCalendarList = "/calendar/v3/users/me/calendarList";


class CalendarPolling : public ::testing::Test {
 protected:
  void SetUp() override { loop.start(); }
  void TearDown() override {
    if (polling) polling->stop();
    loop.stop();
  }

  void start(runtime::PeriodicSchedule schedule, database::ConnectionFactory factory = nullptr) {
    if (!factory)
      factory = [this] {
        ++connections_opened;
        return db.connect();
      };
    polling = std::make_shared<service::CalendarPollingService>(
        factory, service::CalendarPollingService::Options{schedule, google.settings()});
    loop.run_sync([&] { polling->start(loop.context()); });
  }
  std::size_t list_requests() { return google.sign_in.google.requests_to(kCalendarList).size(); }

  MigratedDatabase db;
  GoogleSyncFixture google;
  runtime::EventLoop loop;
  std::shared_ptr<service::CalendarPollingService> polling;
  std::atomic<int> connections_opened = 0;
};

TEST_F(CalendarPolling, WithoutAnAccountAPassOpensAConnectionAndCallsNobody) {
  start({10ms, 10ms});
  ASSERT_TRUE(eventually([&] { return polling->passes_run() >= 2; }));
  EXPECT_GE(connections_opened.load(), 2);
  EXPECT_EQ(list_requests(), 0u);
}

TEST_F(CalendarPolling, StopBeforeTheFirstWaitEndsWithoutAPass) {
  start({1h, 1h});
  polling->stop();
  EXPECT_FALSE(polling->is_running());
  EXPECT_EQ(polling->passes_run(), 0);
  EXPECT_EQ(connections_opened.load(), 0);
}

TEST_F(CalendarPolling, AFailedPassIsLoggedAndTheNextOneFollows) {
  LogCapture log("zoral.integrations.calendar_polling");
  std::atomic<int> calls = 0;
  start({10ms, 10ms}, [&] {
    if (calls++ == 0) throw std::runtime_error("database is gone");
    return db.connect();
  });
  ASSERT_TRUE(eventually([&] { return polling->passes_run() >= 2; }));
  EXPECT_TRUE(log.contains("warning | Calendar sync poll failed: database is gone")) << log.text();
}

TEST_F(CalendarPolling, APolledPassMirrorsTheAccount) {
  google.add_account(*db, "ada@example.com");
  google.apis.put_calendar("ada@example.com", {.id = "main", .summary = "Main", .primary = true});
  start({10ms, 1h});
  ASSERT_TRUE(eventually([&] { return polling->passes_run() >= 1; }));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE id = 'main' AND sync_enabled = 1"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM integration_sync_issues"), 0);
}

TEST_F(CalendarPolling, FivePushesInARowRunAtMostTwoPasses) {
  google.add_account(*db, "ada@example.com");
  google.sign_in.google.stall(kCalendarList, 300ms);
  start({1h, 1h});
  for (int i = 0; i < 5; ++i) polling->schedule_pushed_pass();
  ASSERT_TRUE(eventually([&] { return polling->pushed_passes_run() == 2; }));
  // The pass that ended second chose, under the push lock, whether another follows; stop waits
  // for any that did.
  polling->stop();
  EXPECT_EQ(polling->pushed_passes_run(), 2);
  EXPECT_EQ(list_requests(), 2u);
}

}  // namespace
}  // namespace zoral::test
