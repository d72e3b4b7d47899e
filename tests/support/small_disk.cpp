// mount(2) of tmpfs with a size limit; the filler is written in large blocks, then byte by
// byte, so that nothing at all is left.
#include "support/small_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace zoral::test {
namespace {

std::filesystem::path filler_of(const std::filesystem::path& folder) { return folder / ".filler"; }

// Writes `block` bytes at a time until the disk refuses them.
void write_until_full(int descriptor, std::size_t block) {
  const std::vector<char> bytes(block, 'f');
  while (::write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
  }
}

}  // namespace

SmallDisk::SmallDisk(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  mounted_ = ::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  if (!mounted_) reason_ = std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
}

void SmallDisk::fill() {
  const int descriptor = ::open(filler_of(path()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) return;
  for (std::size_t block : {std::size_t{1} << 16, std::size_t{4096}, std::size_t{1}}) write_until_full(descriptor, block);
  ::close(descriptor);
}

void SmallDisk::free_space() {
  std::error_code ignored;
  std::filesystem::remove(filler_of(path()), ignored);
}

}  // namespace zoral::test
