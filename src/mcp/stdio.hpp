// The standard input and output transport: splits the input into lines, answers each through
// the protocol function, and stops at end of input, on SIGTERM or SIGINT, or when the output
// is closed. Nothing but protocol replies is ever written to the output.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "mcp/protocol.hpp"

namespace zoral::mcp {

// Cuts a byte stream into lines without keeping more than one line's worth of it: the bytes of
// a line longer than the limit are dropped as they arrive and the line is reported as oversize.
class LineSplitter {
 public:
  // on_line gets each complete line without its newline; on_oversize once per dropped line.
  // Either answers false to stop the splitting.
  LineSplitter(std::function<bool(std::string_view)> on_line, std::function<bool()> on_oversize,
               std::size_t max_line_bytes = kMaxLineBytes);

  // Answers false once a callback asked to stop.
  bool feed(std::string_view bytes);
  // The end of the stream: a last line without a newline still counts.
  bool finish();

 private:
  std::function<bool(std::string_view)> on_line_;
  std::function<bool()> on_oversize_;
  std::size_t max_line_bytes_;
  std::string pending_;
  bool skipping_ = false;
};

// Serves the protocol on the two descriptors until the input ends, `stop_fd` becomes readable
// (a signalfd for SIGTERM and SIGINT) or the output is closed; a stop is seen between calls,
// never inside one. Answers the exit status: 0 in every one of these cases.
int serve_stdio(int input_fd, int output_fd, int stop_fd, ToolProvider& tools);

}  // namespace zoral::mcp
