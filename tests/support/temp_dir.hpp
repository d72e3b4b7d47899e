// A temporary folder that lives as long as the test that made it.
#pragma once

#include <filesystem>
#include <string>

namespace zoral::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The bytes of the file at `path`; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

}  // namespace zoral::test
