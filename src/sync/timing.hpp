// Device sync's delays and periods in real processes. A test that runs whole back ends
// speeds them up together through ZORAL_SYNC_TIME_SCALE; unit tests pass their own delays.
#pragma once

#include <chrono>

namespace zoral::sync {

// ZORAL_SYNC_TIME_SCALE when it holds a number above zero, else 1; read once. Test-only.
double sync_time_scale();

// `seconds` divided by the time scale, whole milliseconds (at least 0).
std::chrono::milliseconds sync_delay(double seconds);

}  // namespace zoral::sync
