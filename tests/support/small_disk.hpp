// A real full disk for tests: a small tmpfs mounted on a temporary folder for one test, filled
// to its last byte on request. Mounting needs the right to (root, as in the test container);
// without it the test that asks is skipped with the reason.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace zoral::test {

class SmallDisk {
 public:
  // Mounts `bytes` of tmpfs; mounted() tells whether it worked, reason() why not.
  explicit SmallDisk(std::size_t bytes);
  // Unmounts (lazily, so a process still holding a file there cannot keep it mounted).
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return folder_ / rel; }

  // Writes a filler file until no byte is left; free_space gives the space back.
  void fill();
  void free_space();

 private:
  TempDir folder_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace zoral::test

