// The one lock that keeps device sync's own writers apart: a flush of the push buffer and a
// pull never run at the same time. User writes never take it.
#pragma once

#include <mutex>

namespace zoral::sync {

std::mutex& device_sync_lock();

}  // namespace zoral::sync
