// Out of file descriptors: a burst of connections past the process's descriptor limit, whether
// the back end started under that limit or the limit fell while it ran, leaves it serving once
// the burst is over; connections past the limit wait to be accepted instead of costing the
// server its accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/backend_process.hpp"
#include "support/eventually.hpp"

namespace zoral::test {
namespace {

constexpr rlim_t kLimit = 64;
constexpr std::size_t kBurst = 80;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("could not connect");
  return fd;
}

// Connections that reached the listening socket on `port` and wait to be accepted: the receive
// queue that the kernel shows for a listening socket.
std::size_t waiting_to_be_accepted(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    if (state == "0A" && std::stoul(local.substr(local.find(':') + 1), nullptr, 16) == port)
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// Whether the server has answered on the connection (it was accepted).
bool answered(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 0) == 1;
}

// Opens kBurst connections, each asking for the health check, and holds them until the server
// has taken all it will take (every connection answered or waiting in the listen queue), then
// closes them all.
void burst_past_the_limit(const BackendProcess& backend) {
  std::vector<int> connections;
  const std::string request = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t i = 0; i < kBurst; ++i) {
    connections.push_back(connect_to(backend.port()));
    ASSERT_EQ(::send(connections.back(), request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  EXPECT_TRUE(eventually([&] {
    const auto taken = std::count_if(connections.begin(), connections.end(), answered);
    return static_cast<std::size_t>(taken) + waiting_to_be_accepted(backend.port()) == kBurst;
  }));
  for (const int fd : connections) ::close(fd);
}

TEST(DescriptorLimit, ServesAgainAfterABurstOfConnectionsPastTheLimit) {
  const struct {
    const char* name;
    std::vector<std::string> launcher;  // runs the back end under the limit from its start
    bool lower_while_running;
  } cases[] = {
      {"started under the limit", {"/usr/bin/prlimit", "--nofile=64:64", "--"}, false},
      {"limit lowered while running", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackendProcess backend({.launcher = c.launcher});
    if (c.lower_while_running) {
      const rlimit limit{kLimit, kLimit};
      ASSERT_EQ(::prlimit(backend.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    }
    burst_past_the_limit(backend);

    const auto health = http::send({.url = backend.url("/api/health"), .timeout = std::chrono::seconds(1)});
    EXPECT_EQ(health.status, 200);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(backend.get(i % 2 ? "/api/health" : "/api/notes").status, 200);
  }
}

}  // namespace
}  // namespace zoral::test
