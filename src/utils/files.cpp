// POSIX file calls behind the atomic file writers.
#include "utils/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace zoral::utils {
namespace {

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// write() may take only part of the content, so the loop drops what was taken and goes on: 5 of 12
// bytes written leaves 7 for the next call. Empty content writes nothing.
void write_all(int fd, std::string_view content, const std::filesystem::path& path) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      fail("Cannot write", path);
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Removes the temporary file and throws with the errno of the failed call.
[[noreturn]] void discard_and_fail(const std::string& what, const std::filesystem::path& temp) {
  // unlink() may overwrite errno, and the exception must report the call that failed first.
  const int saved = errno;
  ::unlink(temp.c_str());
  errno = saved;
  fail(what, temp);
}

// Makes the rename itself durable: without it a crash can bring the old directory entry back.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("Cannot open folder", folder);
  const int result = ::fsync(fd);
  ::close(fd);
  if (result != 0) fail("Cannot sync folder", folder);
}

}  // namespace

void write_private_file_atomically(const std::filesystem::path& target, std::string_view content) {
  write_file_atomically(target, content, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::filesystem::perms permissions) {
  // A bare file name has no parent path; its folder is the current one.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  // The temporary file sits beside the target because rename() cannot cross file systems. mkostemp
  // replaces the six X in place, so it needs a writable, null-terminated buffer.
  std::string name = target.string() + ".tmp-XXXXXX";
  std::vector<char> temp_name(name.begin(), name.end());
  temp_name.push_back('\0');
  const int fd = ::mkostemp(temp_name.data(), O_CLOEXEC);  // mode 0600, whatever the umask
  if (fd < 0) fail("Cannot create a temporary file beside", target);
  const std::filesystem::path temp(temp_name.data());
  try {
    const auto mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
    // fchmod is not filtered by the umask, so the file gets exactly the permissions asked for, and
    // gets them before it appears under the target's name.
    if (::fchmod(fd, mode) != 0) fail("Cannot set the mode of", temp);
    write_all(fd, content, temp);
    // The content must reach the disk before the rename, or a crash could leave the new name on an
    // incomplete file.
    if (::fsync(fd) != 0) fail("Cannot sync", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  // Outside the try block, since its handler closes `fd` and a descriptor must not be closed
  // twice.
  if (::close(fd) != 0) discard_and_fail("Cannot close", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) discard_and_fail("Cannot replace " + target.string() + " with", temp);
  sync_folder(folder);
}

}  // namespace zoral::utils
