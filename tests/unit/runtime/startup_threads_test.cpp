// A shut-down waits for the daemons it told to stop, up to a bound: one still holding a database
// connection when the store closes would leave the write-ahead log beside the file.
#include "runtime/startup_threads.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

namespace zoral::runtime {
namespace {

TEST(Daemons, AreAwaitedUntilTheyEndAndTheirCapturesAreGone) {
  std::promise<void> release;
  auto released = release.get_future().share();
  auto held = std::make_shared<int>(0);  // stands for a connection the daemon keeps
  const std::weak_ptr<int> watch = held;
  launch_daemon("held daemon", [released, held = std::move(held)] { released.wait(); });

  EXPECT_GE(wait_for_daemons(std::chrono::milliseconds(0)), 1u) << "a running daemon is counted";
  release.set_value();
  EXPECT_EQ(wait_for_daemons(std::chrono::minutes(1)), 0u);
  EXPECT_TRUE(watch.expired());
}

TEST(Daemons, OneThatThrowsStillEnds) {
  launch_daemon("failing daemon", [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(wait_for_daemons(std::chrono::minutes(1)), 0u);
}

}  // namespace
}  // namespace zoral::runtime
