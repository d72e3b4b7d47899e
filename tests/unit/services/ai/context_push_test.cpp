// The scheduled context pushes at chosen instants: a run 30 minutes away gets none, 23 hours away
// one and the next check none, a new run is pushed again, no topic no push, a failed push leaves
// no log row and is retried, and nothing is sent while AI is off. Plus the service's own timing.
#include "services/ai/context_push.hpp"

#include <gtest/gtest.h>

#include "runtime/event_loop.hpp"
#include "services/ai/actions.hpp"
#include "services/settings/ai_settings.hpp"
#include "support/cloud_client.hpp"
#include "support/eventually.hpp"
#include "support/migrated_db.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using settings::update_ai_setting;

// Runs the check for due context pushes at instants counted from this one, and compares the number
// it returns with the requests the fake cloud received. Tests cache actions with a next run time,
// then move the instant or the run. A successful push leaves a log row naming the run it was for,
// which blocks a second push until the action announces another run. The last test lets the
// service make the checks on an event loop, with its clock held at this instant.
const system_clock::time_point kPushNow = system_clock::from_time_t(1767261600);  // 2026-01-01T10:00:00Z

// Takes the time since the epoch as a clock reading with offset zero, which makes the text UTC.
// For kPushNow + 23h it gives 09:00 on 2 January. The log row is looked up by this same text, so
// both must be formatted alike.
std::string utc_text(system_clock::time_point at) {
  return utils::format_iso({std::chrono::local_time<std::chrono::microseconds>(
                                std::chrono::floor<std::chrono::microseconds>(at).time_since_epoch()),
                            std::chrono::seconds(0)},
                           utils::ZeroOffset::z);
}

class ContextPushTest : public ::testing::Test {
 protected:
  // Caching an action writes only to the local store, so the ids have to be made known to the fake
  // cloud separately.
  void SetUp() override {
    cloud.fake.update_state([](test::FakeCloudState& state) {
      state.actions = {{{"id", "a1"}, {"active", true}}, {{"id", "a2"}, {"active", true}}};
    });
  }
  void action(const std::string& id, system_clock::time_point next_run, const std::string& topic = "garden") {
    cache_action(*db, {{"id", id}, {"topic_label", "Label " + id}, {"topic_query", topic},
                       {"next_run_at", utc_text(next_run)}, {"focus_areas", {"beds"}}});
  }
  int check(system_clock::time_point at) { return push_due_contexts(*db, cloud.client, at); }
  std::size_t pushes(const std::string& id) { return cloud.fake.requests_to("/api/actions/" + id + "/context").size(); }

  test::MigratedDatabase db;
  test::CloudClientFixture cloud;
};

TEST_F(ContextPushTest, EachAnnouncedRunIsPushedOnceInsideItsWindow) {
  action("a1", kPushNow + 30min);
  EXPECT_EQ(check(kPushNow), 0);
  action("a1", kPushNow + 23h);
  EXPECT_EQ(check(kPushNow), 1);
  // The run is now 22.5 hours away and still inside the window. Only the log row holds back a
  // second push.
  EXPECT_EQ(check(kPushNow + 30min), 0);
  EXPECT_EQ(pushes("a1"), 1u);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM action_context_push_log WHERE action_id = 'a1' AND next_run_target = ?",
                     {utc_text(kPushNow + 23h)}),
            1);
  // The store has no notes, yet the context is pushed, with a count of zero.
  EXPECT_EQ(cloud.fake.requests_to("/api/actions/a1/context")[0].json()["context_summary"]["notes_count"], 0);

  action("a1", kPushNow + 47h);  // the list route cached the following run
  // Seen from here the new run is 23 hours away, 47 less 24, and its time differs from the one in
  // the log.
  EXPECT_EQ(check(kPushNow + 24h), 1);
  EXPECT_EQ(pushes("a1"), 2u);
}

TEST_F(ContextPushTest, WindowEdgesAndActionsWithoutTopicOrActivity) {
  // Exactly one hour ahead is too late for a push, while exactly 24 hours, tried below, still
  // qualifies. The second action lies inside the window and fails only for its empty topic.
  action("a1", kPushNow + 1h);
  action("a2", kPushNow + 2h, "");
  EXPECT_EQ(check(kPushNow), 0);
  action("a1", kPushNow + 24h);
  EXPECT_EQ(check(kPushNow), 1);
  // Three hours ahead is inside the window and this run was never pushed, so the paused status
  // alone stops it.
  cache_action(*db, {{"id", "a1"}, {"topic_query", "x"}, {"status", "paused"}, {"next_run_at", utc_text(kPushNow + 3h)}});
  EXPECT_EQ(check(kPushNow), 0);
}

TEST_F(ContextPushTest, AFailedPushLeavesNoLogRowAndIsRetried) {
  action("a1", kPushNow + 5h);
  action("a2", kPushNow + 5h);
  cloud.fake.fail("/api/actions/a1/context", 500, R"({"detail": "down"})");
  EXPECT_EQ(check(kPushNow), 1);  // a2 goes on regardless
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM action_context_push_log WHERE action_id = 'a1'"), 0);
  cloud.fake.clear_faults();
  // Only a1 is sent now. The row for a2 already names this run, so the count is 1 and not 2.
  EXPECT_EQ(check(kPushNow + 30min), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM action_context_push_log"), 2);
}

TEST_F(ContextPushTest, OffsetsAndTimesWithoutOffsetAreReadAsInstants) {
  cache_action(*db, {{"id", "a1"}, {"topic_query", "x"}, {"next_run_at", "2026-01-01T12:30:00+05:30"}});  // 07:00Z, past
  cache_action(*db, {{"id", "a2"}, {"topic_query", "x"}, {"next_run_at", "2026-01-01T15:00:00"}});  // UTC, 5 h ahead
  // Were the offset ignored, 12:30 would look 2.5 hours ahead and a1 would be pushed too, giving
  // 2.
  EXPECT_EQ(check(kPushNow), 1);
  EXPECT_EQ(pushes("a2"), 1u);
}

TEST_F(ContextPushTest, NothingIsSentWhileAiIsOff) {
  update_ai_setting(*db, "ai_enabled", false);
  action("a1", kPushNow + 5h);
  EXPECT_EQ(check(kPushNow), 0);
  EXPECT_EQ(pushes("a1"), 0u);
}

TEST_F(ContextPushTest, TheServiceChecksAfterItsFirstWaitAndThenEveryPeriod) {
  // The service is given no client when it is built, so the fixture's own is not used here and one
  // is installed for it to find.
  test::InstalledCloudClient installed;
  installed.fake.update_state([](test::FakeCloudState& state) { state.actions = {{{"id", "a1"}}}; });
  action("a1", kPushNow + 5h);
  runtime::EventLoop loop;
  loop.start();
  // The two waits are the first one and the period. With the clock fixed, the run stays five hours
  // ahead at every pass.
  auto service = std::make_shared<ActionContextPushService>(
      [this] { return db.connect(); }, ActionContextPushService::Options{{20ms, 20ms}, [] { return kPushNow; }});
  loop.run_sync([&] { service->start(loop.context()); });
  ASSERT_TRUE(installed.fake.wait_for_requests("/api/actions/a1/context", 1));
  // The result is not checked here: if the passes fall short, the comparison after the stop
  // reports it.
  test::eventually([&] { return service->passes_run() >= 3; });
  service->stop();
  EXPECT_GE(service->passes_run(), 3);
  // At least three passes ran and one request was sent, so the log row also holds between passes
  // of the service.
  EXPECT_EQ(installed.fake.requests_to("/api/actions/a1/context").size(), 1u);
  loop.stop();
}

}  // namespace
}  // namespace zoral::services::ai
