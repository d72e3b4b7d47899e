// The keyed timers on a real event loop: what a second schedule of a waiting key does, a due
// attempt leaving the table, stop, and destruction waiting for the attempt that runs; on a clock
// moved by hand: a deadline's cap, and a start without a loop.
#include "runtime/keyed_timers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/event_loop.hpp"
#include "support/manual_clock.hpp"

namespace zoral::runtime {
namespace {

using namespace std::chrono_literals;
using IfWaiting = KeyedTimers::IfWaiting;
using Scheduled = KeyedTimers::Scheduled;

// Checks how attempts, each waiting under a key, are scheduled, replaced, run and dropped. The
// fixture starts a real event loop and hands its context to the timers; delays of an hour keep an
// attempt waiting for the whole test, and a delay of 0 ms lets it run at once. The deadline test
// uses a hand-moved clock instead, so that the times of its runs can be compared exactly.
class KeyedTimersTest : public ::testing::Test {
 protected:
  KeyedTimersTest() {
    loop.start();
    timers->start(loop.context());
  }
  ~KeyedTimersTest() override {
    // One test destroys the timers itself, hence the check. The timers are stopped on the loop's
    // own thread and destroyed before the loop they run on is stopped.
    if (timers) loop.run_sync([this] { timers->stop(); });
    timers.reset();
    loop.stop();
  }

  EventLoop loop;
  std::unique_ptr<KeyedTimers> timers = std::make_unique<KeyedTimers>(2);
};

TEST_F(KeyedTimersTest, ASecondScheduleOfAWaitingKeyFollowsItsRule) {
  struct Case {
    IfWaiting rule;
    KeyedTimers::Delay second;
    Scheduled expected;
    KeyedTimers::Delay waits;
  };
  // The first schedule waits 1 h. Keep ignores the second, replace takes it whether shorter or
  // longer, and both defer rules end with the later of the two: 30 min leaves 1 h, 2 h gives 2 h.
  const std::vector<Case> cases = {
      {IfWaiting::keep, 2h, Scheduled::kept_waiting, 1h},
      {IfWaiting::replace, 30min, Scheduled::yes, 30min},
      {IfWaiting::replace, 2h, Scheduled::yes, 2h},
      {IfWaiting::defer, 30min, Scheduled::yes, 1h},
      {IfWaiting::defer, 2h, Scheduled::yes, 2h},
      {IfWaiting::defer_replaced, 30min, Scheduled::yes, 1h},
      {IfWaiting::defer_replaced, 2h, Scheduled::yes, 2h},
  };
  for (const auto& [rule, second, expected, waits] : cases) {
    SCOPED_TRACE(static_cast<int>(rule));
    ASSERT_EQ(timers->schedule("k", 1h, [] {}, IfWaiting::replace), Scheduled::yes);
    EXPECT_EQ(timers->schedule("k", second, [] {}, rule), expected);
    // The value is the delay that was asked for, not the time left, so it can be compared exactly.
    EXPECT_EQ(timers->waiting_delay("k"), waits);
    EXPECT_EQ(timers->waiting_count(), 1u);
    EXPECT_TRUE(timers->cancel("k"));
  }
}

TEST_F(KeyedTimersTest, ADueAttemptLeavesTheTableAndRunsOnAWorker) {
  std::promise<std::thread::id> ran;
  ASSERT_EQ(timers->schedule("k", 0ms, [&] { ran.set_value(std::this_thread::get_id()); }, IfWaiting::keep),
            Scheduled::yes);
  // Waiting for the promise ensures the attempt has begun before the table is read.
  const auto worker = ran.get_future().get();
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_FALSE(timers->waiting_delay("k"));
}

TEST_F(KeyedTimersTest, StopDropsEveryWaitingAttemptAndTakesNoMore) {
  timers->schedule("a", 1h, [] {}, IfWaiting::keep);
  timers->schedule("b", 1h, [] {}, IfWaiting::keep);
  timers->schedule("c", 1h, [] {}, IfWaiting::keep);
  EXPECT_EQ(timers->cancel_where([](const std::string& key) { return key == "c"; }), std::vector<std::string>{"c"});
  std::vector<std::string> dropped;
  loop.run_sync([&] { dropped = timers->stop(); });
  // The key c was cancelled above, so stop reports only the two still waiting.
  EXPECT_EQ(dropped, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(timers->waiting_count(), 0u);
  EXPECT_EQ(timers->schedule("a", 0ms, [] {}, IfWaiting::keep), Scheduled::stopped);
  EXPECT_FALSE(timers->post([] {}));
}

TEST_F(KeyedTimersTest, DestroyingThemWaitsForTheAttemptThatRuns) {
  std::promise<void> started, release;
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](const std::string& event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  };
  timers->schedule(
      "k", 0ms,
      [&] {
        started.set_value();
        release.get_future().wait();
        record("attempt ended");
      },
      IfWaiting::keep);
  // The attempt must be running before stop is called, because stop drops attempts that still
  // wait.
  started.get_future().wait();
  loop.run_sync([this] { timers->stop(); });
  // Destruction blocks until the attempt ends, and this thread has to release the attempt, so the
  // destroying needs a thread of its own.
  std::thread destroyer([&] {
    timers.reset();
    record("destroyed");
  });
  release.set_value();
  destroyer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"attempt ended", "destroyed"}));
}

struct DeadlineCase {
  std::string name;
  std::vector<double> schedules;  // seconds at which the key is scheduled again
  std::vector<double> runs;       // seconds at which its attempts ran
};

TEST(KeyedTimersDeadline, ADeadlineCapsHowLongReplacingDefersTheAttempt) {
  const std::vector<DeadlineCase> cases = {
      {"left alone", {0}, {3}},
      {"replaced within its delay until the cap", {0, 2, 4, 6, 8}, {10}},
      {"a schedule after the attempt ran waits anew", {0, 2, 4, 6, 8, 10.5, 12}, {10, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto clock = std::make_shared<test::ManualClock>();
    KeyedTimers timers(1, clock);
    timers.start();  // the hand-moved clock needs no loop
    std::mutex mutex;
    std::vector<double> runs;
    // Steps of 0.5 are exact in binary, so the times can be compared with ==.
    for (double t = 0; t <= 30; t += 0.5) {
      clock->advance_to(t);
      // A due attempt must finish before the clock moves on, or it would record a later time. In
      // the last case the run at 10 is over before the schedule at 10.5, which starts a new
      // deadline; the one at 12 then runs at 15.
      timers.wait_until_none_active();
      if (std::find(c.schedules.begin(), c.schedules.end(), t) == c.schedules.end()) continue;
      const auto record = [&] {
        std::lock_guard lock(mutex);
        runs.push_back(clock->seconds());
      };
      ASSERT_EQ(timers.schedule("k", 3s, record, IfWaiting::replace, 10s), Scheduled::yes);
    }
    EXPECT_EQ(runs, c.runs);
  }
}

// The default clock depends on a loop, and start is given none here, so even a delay of 0 ms is
// answered with stopped and nothing is left waiting.
TEST(KeyedTimersWithoutALoop, ALoopClockWithoutItsLoopSchedulesNothing) {
  KeyedTimers timers(1);
  timers.start();
  EXPECT_EQ(timers.schedule("k", 0ms, [] {}, IfWaiting::replace), Scheduled::stopped);
  EXPECT_EQ(timers.waiting_count(), 0u);
}

}  // namespace
}  // namespace zoral::runtime
