// The read-answer loop over POSIX descriptors; poll() waits for input and the stop signal alike.
#include "mcp/stdio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zoral::mcp {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A line buffer grown past this by one long line is given back instead of kept for the next.
constexpr std::size_t kKeptLineCapacity = 1024 * 1024;

// False when the output is gone (the client closed its end).
bool write_line(int fd, std::string text) {
  text += '\n';
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd watch{stop_fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) > 0;
}

enum class Wait { input, stop, nothing };

// Waits up to `timeout_ms` (-1: without end) for input or the stop signal; the signal wins.
Wait wait_for_input(int input_fd, int stop_fd, int timeout_ms) {
  pollfd watches[2] = {{input_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t count = stop_fd < 0 ? 1 : 2;
  int ready;
  while ((ready = ::poll(watches, count, timeout_ms)) < 0) {
    if (errno != EINTR) return Wait::input;  // let read() report the problem
  }
  if (count == 2 && (watches[1].revents & POLLIN)) return Wait::stop;
  return ready == 0 ? Wait::nothing : Wait::input;
}

// Reads what has arrived into `lines`; false at the end of the input or on a read error.
bool read_into(int input_fd, std::vector<char>& buffer, LineSplitter& lines) {
  const ssize_t count = ::read(input_fd, buffer.data(), buffer.size());
  if (count < 0 && errno == EINTR) return true;
  if (count <= 0) return false;
  lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
  return true;
}

}  // namespace

LineSplitter::LineSplitter(std::function<void(std::string_view)> on_line,
                           std::function<void(std::string_view)> on_oversize, std::size_t max_line_bytes)
    : on_line_(std::move(on_line)), on_oversize_(std::move(on_oversize)), max_line_bytes_(max_line_bytes) {}

void LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    if (!skipping_ && pending_.size() + piece.size() > max_line_bytes_) {
      skipping_ = true;
      const std::size_t kept = std::min(pending_.size(), kOversizeHeadBytes);
      std::string head = pending_.substr(0, kept);
      head.append(piece.substr(0, kOversizeHeadBytes - kept));
      pending_.swap(head);
    }
    if (!skipping_) pending_.append(piece);
    if (newline == std::string_view::npos) return;
    bytes.remove_prefix(newline + 1);
    if (skipping_) on_oversize_(pending_);
    else on_line_(pending_);
    skipping_ = false;
    if (pending_.capacity() > kKeptLineCapacity) std::string().swap(pending_);
    else pending_.clear();
  }
}

void LineSplitter::finish() {
  if (skipping_) on_oversize_(pending_);
  else if (!pending_.empty()) on_line_(pending_);
}

int serve_stdio(int input_fd, int output_fd, int stop_fd, ToolProvider& tools) {
  ClientSession session(tools);
  LineSplitter lines([&](std::string_view line) { session.receive(line); },
                     [&](std::string_view head) { session.receive_oversize(head); });
  std::vector<char> buffer(kReadChunk);
  bool input_open = true;
  while (input_open || session.has_waiting()) {
    while (input_open && session.waiting_bytes() < kMaxLineBytes) {
      const Wait wait = wait_for_input(input_fd, stop_fd, session.has_waiting() ? 0 : -1);
      if (wait == Wait::stop) return 0;
      if (wait == Wait::nothing) break;
      input_open = read_into(input_fd, buffer, lines);
      if (!input_open) lines.finish();
    }
    if (!session.has_waiting()) continue;
    for (auto& line : session.answer_next()) {
      if (!write_line(output_fd, std::move(line))) return 0;
    }
    if (stop_requested(stop_fd)) return 0;
  }
  return 0;
}

}  // namespace zoral::mcp
