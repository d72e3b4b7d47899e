// The periodic pass chain on a running loop with millisecond waits: nothing before the first
// wait, a failing pass logged and followed by the next, start twice is one chain, and no pass
// after stop.
#include "runtime/periodic_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "runtime/event_loop.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"

namespace zoral::runtime {
namespace {

using namespace std::chrono_literals;

class CountingService : public PeriodicService {
 public:
  explicit CountingService(PeriodicSchedule schedule)
      : PeriodicService(schedule, {"zoral.test.periodic", "Counting started", "Counting stopped", "Count failed"}) {}
  std::atomic<int> calls{0};

 protected:
  void run_pass() override {
    if (++calls == 1) throw std::runtime_error("first pass breaks");
  }
};


TEST(PeriodicService, RunsAfterTheFirstWaitThenEveryPeriodAndLogsFailures) {
  test::LogCapture log("zoral.test.periodic");
  EventLoop loop;
  loop.start();
  auto service = std::make_shared<CountingService>(PeriodicSchedule{30ms, 5ms});
  loop.run_sync([&] {
    service->start(loop.context());
    service->start(loop.context());
  });
  EXPECT_EQ(service->calls, 0);
  ASSERT_TRUE(test::eventually([&] { return service->calls >= 3; }));
  service->stop();
  const int after_stop = service->calls;
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(service->calls, after_stop);
  EXPECT_FALSE(service->is_running());
  EXPECT_TRUE(log.contains("warning | Count failed: first pass breaks"));
  const std::string text = log.text();
  EXPECT_EQ(text.find("Counting started"), text.rfind("Counting started"));
  EXPECT_TRUE(log.contains("Counting stopped"));
  loop.stop();
}

TEST(PeriodicService, StoppedBeforeTheFirstWaitRunsNothing) {
  EventLoop loop;
  loop.start();
  auto service = std::make_shared<CountingService>(PeriodicSchedule{20ms, 20ms});
  // Both in one turn of the loop, whose thread the timer needs: however long the machine takes
  // between them, the first wait cannot end before the stop.
  loop.run_sync([&] {
    service->start(loop.context());
    service->stop();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(service->calls, 0);
  loop.stop();
}

}  // namespace
}  // namespace zoral::runtime
