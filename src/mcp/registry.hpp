// The tool registry and dispatcher: every tool's descriptor, handler and needed rights, the
// permission rule, the tool list a connection sees and the routing of one tool call.
// Tool groups (src/mcp/tools/, one file each) add their entries with a static ToolGroup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "mcp/arguments.hpp"
#include "mcp/permissions.hpp"
#include "mcp/protocol.hpp"
#include "services/mcp/connections.hpp"

namespace zoral::mcp {

// What a handler works with: the call's database connection and the connection's rights.
struct ToolContext {
  database::Connection* connection;  // null when the database could not be opened
  const ConnectionPermissions& permissions;
  // Why it could not ("Cannot open the Zoral database at {path}: {reason}"); empty when it could.
  std::string store_error;

  // The call's connection; throws std::runtime_error with store_error when there is none.
  database::Connection& db() const;
};

// Answers the Markdown text of the one content item of the reply; may throw.
using ToolHandler = std::function<std::string(const Arguments& arguments, ToolContext& context)>;

struct ToolEntry {
  int position;  // the tool's place in every tool list
  nlohmann::ordered_json descriptor;  // name, description, inputSchema
  ToolHandler handler;
  std::vector<std::string> read_types;  // any one of them suffices; empty: none needed
  std::optional<std::string> write_op;
  services::mcp::Counter counter;

  std::string name() const { return descriptor["name"].get<std::string>(); }
};

// A tool descriptor: the schema is an object with these properties and, when any, required names.
nlohmann::ordered_json tool_descriptor(const std::string& name, const std::string& description,
                                       nlohmann::ordered_json properties = nlohmann::ordered_json::object(),
                                       const std::vector<std::string>& required = {});

// Schema properties: a string, a string among `choices`, an integer, a list of strings.
nlohmann::ordered_json text_property(const char* description);
nlohmann::ordered_json choice_property(std::vector<std::string> choices, const char* description);
nlohmann::ordered_json integer_property(const char* description);
nlohmann::ordered_json text_list_property(const char* description);

class Registry {
 public:
  // Entries in the order of their positions; names must be unique.
  explicit Registry(std::vector<ToolEntry> entries);

  const ToolEntry* find(const std::string& name) const;
  const std::vector<ToolEntry>& entries() const { return entries_; }

 private:
  std::vector<ToolEntry> entries_;
};

// The process's registry, built once from every tool group.
const Registry& tool_registry();

// Adds a group's entries to the process's registry; declare one at namespace scope per group file.
struct ToolGroup {
  explicit ToolGroup(std::vector<ToolEntry> entries);
};

// False when the tool needs a write operation the connection lacks, or needs read types and the
// connection has none of them; true otherwise.
bool _is_tool_permitted(const std::vector<std::string>& read_types, const std::optional<std::string>& write_op,
                        const ConnectionPermissions& permissions);

// For each entry of the registry, in order, whether the connection may use it.
std::vector<bool> usable_tools(const Registry& registry, const ConnectionPermissions& permissions);

// The descriptors of the tools the connection may use, in registry order.
nlohmann::ordered_json get_filtered_tools(const Registry& registry, const ConnectionPermissions& permissions);

// Counts one call that its handler answered.
using CountCall = std::function<void(services::mcp::Counter)>;

// The call's reply: the handler's text, or the unknown-tool, access-off or permission-denied
// text; or, flagged as an error, "Error executing {name}: {error}" for a handler that threw or a
// database that could not be opened. Only a call whose handler returned is counted.
ToolReply handle_tool_call(const Registry& registry, const std::string& name, const nlohmann::json& arguments,
                             ToolContext& context, const CountCall& count);

}  // namespace zoral::mcp
