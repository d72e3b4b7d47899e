// The repeat limiter: one entry per kind of line, in a small map that forgets quiet kinds.
#include "log/repeats.hpp"

#include <fmt/format.h>

namespace zoral::log {
namespace {

// Beyond this many kinds, quiet ones are forgotten: the kinds are texts of errors, which a
// storm of different failures could otherwise grow without end.
constexpr std::size_t kRememberedKinds = 256;

}  // namespace

RepeatLimiter::RepeatLimiter(std::chrono::steady_clock::duration window, Clock clock)
    : window_(window), clock_(std::move(clock)) {}

std::optional<std::size_t> RepeatLimiter::admit(std::string_view kind) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  auto found = kinds_.find(kind);
  if (found == kinds_.end()) {
    forget_quiet_kinds(now);
    kinds_.emplace(std::string(kind), Kind{now, 0});
    return 0;
  }
  Kind& seen = found->second;
  if (now - seen.written < window_) {
    ++seen.held_back;
    return std::nullopt;
  }
  const std::size_t held_back = seen.held_back;
  seen = Kind{now, 0};
  return held_back;
}

void RepeatLimiter::forget_quiet_kinds(std::chrono::steady_clock::time_point now) {
  if (kinds_.size() < kRememberedKinds) return;
  std::erase_if(kinds_, [&](const auto& entry) {
    return entry.second.held_back == 0 && now - entry.second.written >= window_;
  });
}

std::string held_back_note(std::size_t held_back) {
  if (held_back == 0) return "";
  return fmt::format(" ({} more like it held back)", held_back);
}

}  // namespace zoral::log
