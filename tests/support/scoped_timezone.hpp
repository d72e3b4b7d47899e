// Sets the process's local zone (TZ + tzset) for one test and restores the one before.
#pragma once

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

}  // namespace zoral::test
