/*
 * Checks that asking for a logger twice by one name gives equal results.
 */
#include <gtest/gtest.h>
#include "log/log.hpp"
TEST(Log, SameLoggerByName) { EXPECT_EQ(zoral::log::get("zoral.x"), zoral::log::get("zoral.x")); }
