// An exclusive advisory lock on one file, held for the lifetime of the object: how a process
// claims a folder that only one of its kind may use at a time. Touches only the lock file.
#pragma once

#include <filesystem>
#include <optional>

namespace zoral::utils {

class FileLock {
 public:
  // The lock, or nothing when another process holds it. Creates the file when missing; throws
  // std::system_error when it cannot be opened or locked for another reason.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& file);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int descriptor) : descriptor_(descriptor) {}
  int descriptor_ = -1;
};

}  // namespace zoral::utils
