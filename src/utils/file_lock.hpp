// An exclusive advisory lock on one file or folder, held for the lifetime of the object: how a
// process claims a folder that only one of its kind may use at a time. Changes nothing on disk.
#pragma once

#include <filesystem>
#include <optional>

namespace zoral::utils {

class FileLock {
 public:
  // The lock on an existing file or folder, or nothing when another process holds it; throws
  // std::system_error when it cannot be opened or locked for another reason.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path);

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
