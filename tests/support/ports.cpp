// Free loopback ports: each test process claims a block of ports of its own through a lock file
// (held until the process ends, released by the kernel even on a crash) and hands them out in turn.
#include "support/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>

namespace zoral::test {
namespace {

// 20000-32767: above the fixed ports the README's recipes use, below the kernel's default range
// for ephemeral ports (32768-60999), which an outgoing connection or a bind to port 0 may take.
constexpr std::uint16_t kFirstPort = 20000;
constexpr std::uint16_t kPortsPerBlock = 64;
constexpr int kBlocks = (32768 - kFirstPort) / kPortsPerBlock;

// Ports are shared by the whole machine, so their locks are too: a process whose TMPDIR differs
// from its neighbour's (a benchmark given a scratch folder beside a test run) must still see the
// neighbour's blocks. The temporary folder serves only where /tmp cannot hold the locks.
std::filesystem::path lock_folder() {
  for (const auto& base : {std::filesystem::path("/tmp"), std::filesystem::temp_directory_path()}) {
    const auto folder = base / "zoral-test-ports";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && access(folder.c_str(), W_OK) == 0) return folder;
  }
  throw std::runtime_error("no folder can hold the locks of the test ports");
}

// Claims the first block no other running process holds; the lock's descriptor stays open.
int claim_block() {
  const auto folder = lock_folder();
  for (int block = 0; block < kBlocks; ++block) {
    const auto path = folder / ("block-" + std::to_string(block));
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return block;
    close(fd);
  }
  throw std::runtime_error("every block of test ports is held by another process");
}

bool is_free(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  close(fd);
  return bound;
}

}  // namespace

std::uint16_t free_loopback_port() {
  static std::mutex mutex;
  static const int block = claim_block();
  static int next = 0;
  const std::lock_guard lock(mutex);
  // A port of the block may still be bound by a server an earlier caller started: skip it.
  for (int tried = 0; tried < kPortsPerBlock; ++tried) {
    const auto port = static_cast<std::uint16_t>(kFirstPort + block * kPortsPerBlock + next);
    next = (next + 1) % kPortsPerBlock;
    if (is_free(port)) return port;
  }
  throw std::runtime_error("every port of this process's block is taken");
}

}  // namespace zoral::test
