// Sets the process's local zone (TZ + tzset) for one test and restores the one before, and names
// moments by their local wall time.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace zoral::test {

class ScopedTimezone {
 public:
  ScopedTimezone() = default;
  explicit ScopedTimezone(const char* zone) { use(zone); }
  ~ScopedTimezone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  ScopedTimezone(const ScopedTimezone&) = delete;
  ScopedTimezone& operator=(const ScopedTimezone&) = delete;

  void use(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_ = std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

// The moment the local wall time reads this, in whatever daylight saving is in force then.
inline std::chrono::system_clock::time_point local_moment(int year, int month, int day, int hour, int minute,
                                                          int second) {
  std::tm at{};
  at.tm_year = year - 1900;
  at.tm_mon = month - 1;
  at.tm_mday = day;
  at.tm_hour = hour;
  at.tm_min = minute;
  at.tm_sec = second;
  at.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&at));
}

}  // namespace zoral::test
