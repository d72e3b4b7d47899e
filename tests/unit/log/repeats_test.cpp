// A storm of one kind of line: written once per window, then once more with the count of those
// held back.
#include <gtest/gtest.h>

#include "log/repeats.hpp"

namespace zoral::log {
namespace {

TEST(RepeatLimiter, WritesOneLineOfAKindPerWindowAndThenTheCountHeldBack) {
  auto now = std::chrono::steady_clock::time_point{};
  RepeatLimiter repeats(std::chrono::minutes(1), [&] { return now; });

  EXPECT_EQ(repeats.admit("Invalid channel token"), 0u);
  for (int i = 0; i < 299; ++i) {
    now += std::chrono::milliseconds(100);
    EXPECT_FALSE(repeats.admit("Invalid channel token"));
  }
  EXPECT_EQ(repeats.admit("Rollback failed: disk I/O error"), 0u);  // another kind has its own window

  now += std::chrono::minutes(1);
  EXPECT_EQ(repeats.admit("Invalid channel token"), 299u);
  EXPECT_EQ(held_back_note(299), " (299 more like it held back)");
  EXPECT_EQ(held_back_note(0), "");
}

}  // namespace
}  // namespace zoral::log
