// The process-wide device sync lock.
#include "sync/device_sync_lock.hpp"

namespace zoral::sync {

std::mutex& device_sync_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace zoral::sync
