// zoral-mcp-server: the MCP program one MCP client starts. Serves that client's tool requests
// over standard input and output until the client closes them or stops the program.
// Runs no HTTP server, background service, telemetry or device-sync push.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>

#include "log/log.hpp"
#include "mcp/permissions.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "runtime/heap.hpp"

namespace {

// SIGTERM and SIGINT arrive as readable data on the returned descriptor, so the loop sees them
// between calls; -1 when that cannot be arranged (the default actions then apply).
int stop_signal_descriptor() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  const int fd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) sigprocmask(SIG_UNBLOCK, &signals, nullptr);
  return fd;
}

}  // namespace

int main() {
  // With glibc's default thresholds each call's working memory would go back to the system and
  // fault in again on the next call.
  zoral::runtime::configure_heap();
  zoral::log::configure(zoral::log::Format::mcp);
  // A closed output ends the loop through write()'s EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  const int stop_fd = stop_signal_descriptor();

  auto logger = zoral::log::get("zoral.mcp");
  zoral::mcp::Server server(zoral::mcp::get_client_id(), zoral::mcp::open_existing_store);
  const auto permissions = server.start();
  logger->info("MCP server starting for client '{}' (type={}, read={}, write={})", permissions.client_id,
               permissions.client_type, zoral::mcp::format_set(permissions.read_types),
               zoral::mcp::format_set(permissions.write_ops));
  logger->info("MCP server ready, waiting for requests...");
  const int status = zoral::mcp::serve_stdio(STDIN_FILENO, STDOUT_FILENO, stop_fd, server);
  logger->flush();
  return status;
}
