// The MCP wire protocol as a pure function: one newline-delimited JSON-RPC 2.0 message in, the
// reply line out. What the tools do is behind ToolProvider; this file knows only the protocol.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zoral::mcp {

// The longest line the program reads; a longer one is answered as a parse error and skipped.
inline constexpr std::size_t kMaxLineBytes = 32u * 1024 * 1024;

inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";

// The two requests that reach the tools.
class ToolProvider {
 public:
  virtual ~ToolProvider() = default;
  // The descriptors of the tools this connection may use.
  virtual nlohmann::ordered_json list_tools() = 0;
  // The text of the call's one content item.
  virtual std::string call_tool(const std::string& name, const nlohmann::json& arguments) = 0;
};

// The reply to one line (without its newline; a trailing "\r" is accepted), or nothing for a
// notification, a client's reply and a blank line.
std::optional<std::string> handle_line(std::string_view line, ToolProvider& tools);

// The reply to a line too long to read.
std::string oversize_line_reply();

}  // namespace zoral::mcp
