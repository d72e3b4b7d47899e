// The standard input and output transport: splits the input into lines, answers them one at a
// time through the client session, and stops at end of input, on SIGTERM or SIGINT, or when the
// output is closed. Nothing but protocol messages is ever written to the output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"

namespace zoral::mcp {

// Cuts a byte stream into lines without keeping more than one line's worth of it: the bytes of
// a line longer than the limit are dropped as they arrive, but for its first kOversizeHeadBytes,
// and the line is reported as oversize.
class LineSplitter {
 public:
  static constexpr std::size_t kOversizeHeadBytes = 64 * 1024;

  // on_line gets each complete line without its newline; on_oversize the start of each dropped one.
  LineSplitter(std::function<void(std::string_view)> on_line, std::function<void(std::string_view head)> on_oversize,
               std::size_t max_line_bytes = kMaxLineBytes);

  void feed(std::string_view bytes);
  // The end of the stream: a last line without a newline still counts.
  void finish();

 private:
  std::function<void(std::string_view)> on_line_;
  std::function<void(std::string_view)> on_oversize_;
  std::size_t max_line_bytes_;
  std::string pending_;
  bool skipping_ = false;
};

// Serves the protocol on the two descriptors until the input ends and what it held is answered,
// `stop_fd` becomes readable (a signalfd for SIGTERM and SIGINT) or the output is closed; a stop
// is seen between calls, never inside one. Before each answer it takes in whatever input has
// arrived (up to kMaxLineBytes waiting), so a request cancelled while it waits is never run.
// Answers the exit status: 0 in every one of these cases.
int serve_stdio(int input_fd, int output_fd, int stop_fd, ToolProvider& tools);

}  // namespace zoral::mcp
