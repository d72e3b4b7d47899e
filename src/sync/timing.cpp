// The test-only time scale of device sync, read from the environment once per process.
#include "sync/timing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace zoral::sync {
namespace {

double read_time_scale() {
  const char* value = std::getenv("ZORAL_SYNC_TIME_SCALE");
  if (!value || !*value) return 1.0;
  try {
    const double scale = std::stod(value);
    return std::isfinite(scale) && scale > 0 ? scale : 1.0;
  } catch (const std::exception&) {
    return 1.0;
  }
}

}  // namespace

double sync_time_scale() {
  static const double scale = read_time_scale();
  return scale;
}

std::chrono::milliseconds sync_delay(double seconds) {
  const double milliseconds = std::max(0.0, seconds * 1000.0 / sync_time_scale());
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(milliseconds)));
}

}  // namespace zoral::sync
