/*
 * Polls a condition on the calling thread, testing it before the clock, so even a zero timeout
 * checks it once.
 */
#include "support/eventually.hpp"

#include <thread>

namespace zoral::test {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zoral::test
