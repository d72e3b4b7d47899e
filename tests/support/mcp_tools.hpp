// Calls of the process's MCP tools the way the server makes them, for the tool tests: one
// connection, one permission record, the dispatcher's reply text.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/registry.hpp"

namespace zoral::test {

// A client "tester" that may read `reads` and do `writes`.
inline mcp::ConnectionPermissions mcp_rights(std::set<std::string, std::less<>> reads,
                                             std::set<std::string, std::less<>> writes = {}) {
  auto permissions = mcp::no_permissions("tester");
  permissions.read_types = std::move(reads);
  permissions.write_ops = std::move(writes);
  return permissions;
}

inline mcp::ConnectionPermissions mcp_all_rights() {
  return mcp_rights({"note", "read", "find", "task", "event", "person", "digest"}, {"create_note"});
}

// Whether a tool's reply text holds `part`.
inline bool has(const std::string& reply, std::string_view part) { return reply.find(part) != std::string::npos; }

inline std::string call_tool(database::Connection& connection, const std::string& name, const nlohmann::json& arguments,
                             const mcp::ConnectionPermissions& permissions = mcp_all_rights()) {
  mcp::ToolContext context{&connection, permissions, ""};
  return mcp::handle_tool_call(mcp::tool_registry(), name, arguments, context, [](services::mcp::Counter) {}).text;
}

}  // namespace zoral::test
