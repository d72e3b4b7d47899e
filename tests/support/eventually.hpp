// Waiting in tests for what other threads and processes do by themselves: a condition polled
// until it holds. The bound is generous: a passing wait ends at the event, and on a loaded machine
// the sanitizer build can be many times slower than on an idle one; the bound only ends a hang.
#pragma once

#include <chrono>
#include <functional>

namespace zoral::test {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(90);

// Polls `holds` until it answers true (true), or until `timeout` has passed (false).
bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds timeout = kPatience);

}  // namespace zoral::test
