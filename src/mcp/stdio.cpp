// The read-answer loop over POSIX descriptors; poll() waits for input and the stop signal alike.
#include "mcp/stdio.hpp"

#include <poll.h>
#include <unistd.h>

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

enum class Wait { input, stop };

Wait wait_for_input(int input_fd, int stop_fd) {
  pollfd watches[2] = {{input_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t count = stop_fd < 0 ? 1 : 2;
  while (::poll(watches, count, -1) < 0) {
    if (errno != EINTR) return Wait::input;  // let read() report the problem
  }
  return count == 2 && (watches[1].revents & POLLIN) ? Wait::stop : Wait::input;
}

}  // namespace

LineSplitter::LineSplitter(std::function<bool(std::string_view)> on_line, std::function<bool()> on_oversize,
                           std::size_t max_line_bytes)
    : on_line_(std::move(on_line)), on_oversize_(std::move(on_oversize)), max_line_bytes_(max_line_bytes) {}

bool LineSplitter::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto newline = bytes.find('\n');
    const auto piece = bytes.substr(0, newline);
    if (!skipping_ && pending_.size() + piece.size() > max_line_bytes_) {
      skipping_ = true;
      std::string().swap(pending_);
    }
    if (!skipping_) pending_.append(piece);
    if (newline == std::string_view::npos) return true;
    bytes.remove_prefix(newline + 1);
    const bool go_on = skipping_ ? on_oversize_() : on_line_(pending_);
    skipping_ = false;
    if (pending_.capacity() > kKeptLineCapacity) std::string().swap(pending_);
    else pending_.clear();
    if (!go_on) return false;
  }
  return true;
}

bool LineSplitter::finish() {
  if (skipping_) return on_oversize_();
  return pending_.empty() || on_line_(pending_);
}

int serve_stdio(int input_fd, int output_fd, int stop_fd, ToolProvider& tools) {
  const auto answer = [&](std::optional<std::string> reply) {
    return (!reply || write_line(output_fd, std::move(*reply))) && !stop_requested(stop_fd);
  };
  LineSplitter lines([&](std::string_view line) { return answer(handle_line(line, tools)); },
                     [&] { return answer(oversize_line_reply()); });
  std::vector<char> buffer(kReadChunk);
  while (wait_for_input(input_fd, stop_fd) == Wait::input) {
    const ssize_t count = ::read(input_fd, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      lines.finish();
      break;
    }
    if (!lines.feed(std::string_view(buffer.data(), static_cast<std::size_t>(count)))) break;
  }
  return 0;
}

}  // namespace zoral::mcp
