// Lines that come in storms (one failure met by every request, a flood of refused tokens): the
// first line of a kind in each window is written, the others of that kind are counted, and the
// next line of that kind written after the window carries their count.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zoral::log {

class RepeatLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RepeatLimiter(std::chrono::steady_clock::duration window = std::chrono::minutes(1),
                         Clock clock = std::chrono::steady_clock::now);

  // Whether a line of `kind` is to be written now; when it is, how many lines of that kind
  // were held back since the last one written. Thread-safe.
  std::optional<std::size_t> admit(std::string_view kind);

 private:
  struct Kind {
    std::chrono::steady_clock::time_point written;
    std::size_t held_back = 0;
  };

  // Forgets kinds whose window has passed with nothing held back, once there are many.
  void forget_quiet_kinds(std::chrono::steady_clock::time_point now);

  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<std::string, Kind, std::less<>> kinds_;  // guarded by mutex_
};

// The end of a line admitted after `held_back` others of its kind: "" when none, else
// " (312 more like it held back)".
std::string held_back_note(std::size_t held_back);

}  // namespace zoral::log
