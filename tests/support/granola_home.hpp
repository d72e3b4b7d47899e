// A test home for Granola access: HOME points at a fresh folder for the test's lifetime (the
// Granola files go under it) and GRANOLA_API_URL at the given address; both are restored after.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace zoral::test {

class GranolaHome {
 public:
  explicit GranolaHome(const std::string& api_url = "http://127.0.0.1:9")
      : saved_home_(saved("HOME")), saved_url_(saved("GRANOLA_API_URL")) {
    setenv("HOME", dir_.path().c_str(), 1);
    setenv("GRANOLA_API_URL", api_url.c_str(), 1);
  }
  ~GranolaHome() {
    restore("HOME", saved_home_);
    restore("GRANOLA_API_URL", saved_url_);
  }
  GranolaHome(const GranolaHome&) = delete;
  GranolaHome& operator=(const GranolaHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  static std::optional<std::string> saved(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }

  TempDir dir_;
  std::optional<std::string> saved_home_, saved_url_;
};

}  // namespace zoral::test
