// A pool whose threads cannot all be created: its construction fails and leaves nothing running,
// where asio's own pool waits forever on the threads it did start. Shown under a real limit on
// threads, in a child process that gives up root (whose thread count no limit bounds).
#include "runtime/thread_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace zoral::runtime {
namespace {

constexpr uid_t kNobody = 65534;

// The threads that run as `uid`, this one's included: what RLIMIT_NPROC counts for it.
rlim_t threads_of(uid_t uid) {
  rlim_t threads = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // self, thread-self, ...
    std::ifstream status(entry.path() / "status");
    bool ours = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) ours = std::stoul(line.substr(4)) == uid;
      if (ours && line.starts_with("Threads:")) threads += std::stoul(line.substr(8));
    }
  }
  return threads;
}

// In the child: runs as nobody with room for exactly one more thread, builds a pool of four.
[[noreturn]] void build_a_pool_with_room_for_one_thread() {
  alarm(60);  // a pool that hangs ends the child rather than the test run
  if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) std::_Exit(2);
  const rlim_t room = threads_of(kNobody) + 1;
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(3);
  try {
    ThreadPool pool(4);
    std::_Exit(4);  // every thread was created: the limit did not hold
  } catch (const std::system_error&) {
    std::_Exit(0);  // skips the exit-time leak check, which needs a thread of its own
  }
}

TEST(ThreadPool, AThreadThatCannotBeCreatedFailsTheConstructionInsteadOfHangingIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the child as another user under a thread limit";
  EXPECT_EXIT(build_a_pool_with_room_for_one_thread(), testing::ExitedWithCode(0), "");
}

TEST(ThreadPool, JoinLetsThePostedWorkFinish) {
  std::atomic<int> done{0};
  ThreadPool pool(3);
  for (int i = 0; i < 100; ++i) asio::post(pool, [&] { ++done; });
  pool.join();
  EXPECT_EQ(done, 100);
}

}  // namespace
}  // namespace zoral::runtime
