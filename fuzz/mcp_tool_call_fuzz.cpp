// One MCP tool call on a seeded store: {"name": ..., "arguments": {...}} through the process's
// registry with every right granted.
#include "fuzz_store.hpp"
#include "mcp/registry.hpp"
#include "utils/outside_json.hpp"

// Only input that parses and carries a text under "name" reaches the tool registry; everything
// else returns early. The store connection is static, so it is opened once and later inputs of the
// same process use it again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zoral;
  static auto& connection = fuzz::seeded_store();
  nlohmann::json call;
  try {
    call = utils::parse_outside_json<nlohmann::json>(fuzz::text_of(data, size));
  } catch (const utils::JsonTooDeep&) {
    return 0;
  }
  if (!call.is_object() || !call.contains("name") || !call["name"].is_string()) return 0;
  auto permissions = mcp::no_permissions("fuzzer");
  permissions.read_types = {"note", "read", "find", "task", "event", "person", "digest"};
  permissions.write_ops = {"create_note"};
  mcp::ToolContext context{&connection, permissions, ""};
  // Missing arguments, or ones that are not an object, become an empty object: {"name": "x",
  // "arguments": [1]} calls x with {}.
  const auto arguments = call.contains("arguments") && call["arguments"].is_object() ? call["arguments"]
                                                                                     : nlohmann::json::object();
  mcp::handle_tool_call(mcp::tool_registry(), call["name"].get<std::string>(), arguments, context,
                        [](services::mcp::Counter) {});
  return 0;
}
