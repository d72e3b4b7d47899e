// The registry's construction from the tool groups and the dispatch of one call.
#include "mcp/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "log/log.hpp"

namespace zoral::mcp {
namespace {

// Collects tool entries from static objects, sorts them into one registry and answers a call by
// finding the tool by name, checking rights and running its handler. The groups must fill the
// shared vector before the registry is first asked for, because the registry copies that vector
// once. One permission rule decides both what is listed and what may run, so the two agree for the
// same rights.
auto registry_logger() { return log::get("zoral.mcp.registry"); }

// Filled by the ToolGroup objects during static initialisation, before main runs.
std::vector<ToolEntry>& registered_entries() {
  // Constructed on first use, so groups in different source files can register in whatever order
  // their static objects are initialised.
  static std::vector<ToolEntry> entries;
  return entries;
}

std::string all_names(const Registry& registry) {
  std::string names;
  for (const auto& entry : registry.entries()) names += (names.empty() ? "" : ", ") + entry.name();
  return names;
}

}  // namespace

database::Connection& ToolContext::db() const {
  if (!connection) throw std::runtime_error(store_error);
  return *connection;
}

nlohmann::ordered_json tool_descriptor(const std::string& name, const std::string& description,
                                       nlohmann::ordered_json properties, const std::vector<std::string>& required) {
  nlohmann::ordered_json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  // With nothing required the key is left out rather than written as an empty array.
  if (!required.empty()) schema["required"] = required;
  return {{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

nlohmann::ordered_json text_property(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

nlohmann::ordered_json choice_property(std::vector<std::string> choices, const char* description) {
  return {{"type", "string"}, {"enum", std::move(choices)}, {"description", description}};
}

nlohmann::ordered_json integer_property(const char* description) {
  return {{"type", "integer"}, {"description", description}};
}

nlohmann::ordered_json text_list_property(const char* description) {
  return {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
}

Registry::Registry(std::vector<ToolEntry> entries) : entries_(std::move(entries)) {
  // Stable, so entries that share a position keep the order in which they were registered.
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const ToolEntry& a, const ToolEntry& b) { return a.position < b.position; });
  // Compares each name with every earlier one: 20 entries take 190 comparisons, once per registry
  // built.
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (entries_[i].name() == entries_[j].name()) throw std::logic_error("Duplicate tool " + entries_[i].name());
    }
  }
}

const ToolEntry* Registry::find(const std::string& name) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const ToolEntry& e) { return e.name() == name; });
  // Points into the registry's own vector, so the result must not outlive the registry.
  return found == entries_.end() ? nullptr : &*found;
}

const Registry& tool_registry() {
  static const Registry registry(registered_entries());
  return registry;
}

ToolGroup::ToolGroup(std::vector<ToolEntry> entries) {
  auto& all = registered_entries();
  all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
}

bool _is_tool_permitted(const std::vector<std::string>& read_types, const std::optional<std::string>& write_op,
                        const ConnectionPermissions& permissions) {
  // Checked first, since a tool with neither read types nor a write operation would otherwise pass
  // with access off.
  if (!permissions.access_enabled) return false;
  // A tool that names both a write operation and read types must pass both checks; the write right
  // does not stand in for a read right.
  if (write_op && !permissions.can_write(*write_op)) return false;
  if (read_types.empty()) return true;
  return std::any_of(read_types.begin(), read_types.end(),
                     [&](const std::string& type) { return permissions.can_read(type); });
}

std::vector<bool> usable_tools(const Registry& registry, const ConnectionPermissions& permissions) {
  std::vector<bool> usable;
  usable.reserve(registry.entries().size());
  for (const auto& entry : registry.entries())
    usable.push_back(_is_tool_permitted(entry.read_types, entry.write_op, permissions));
  return usable;
}

nlohmann::ordered_json get_filtered_tools(const Registry& registry, const ConnectionPermissions& permissions) {
  nlohmann::ordered_json tools = nlohmann::ordered_json::array();
  const auto usable = usable_tools(registry, permissions);
  for (std::size_t i = 0; i < usable.size(); ++i) {
    // Index i fits both vectors because usable_tools adds exactly one flag per entry, in the same
    // order.
    if (usable[i]) tools.push_back(registry.entries()[i].descriptor);
  }
  return tools;
}

ToolReply handle_tool_call(const Registry& registry, const std::string& name, const nlohmann::json& arguments,
                           ToolContext& context, const CountCall& count) {
  // Looked up before anything else, so an unknown name gets its own reply even when the database
  // could not be opened.
  const ToolEntry* entry = registry.find(name);
  if (!entry) return {"Unknown tool: " + name + ". Available tools: " + all_names(registry)};
  const auto failure = [&](const std::string& error) {
    return ToolReply{"Error executing " + name + ": " + error, /*is_error=*/true};
  };
  // Without the database no right can be known: the reason, not a refusal, is the answer.
  if (!context.store_error.empty()) return failure(context.store_error);
  // The permission rule below would refuse this case too; testing it here gives the user the
  // setting to change instead of the general refusal.
  if (!context.permissions.access_enabled)
    return {"Permission denied: MCP access is off in Zoral's settings. Turn it on there to share your content."};
  if (!_is_tool_permitted(entry->read_types, entry->write_op, context.permissions)) {
    return {"Permission denied: '" + name + "' is not available to this connection."};
  }
  ToolReply reply;
  try {
    reply.text = entry->handler(Arguments(arguments), context);
  } catch (const std::exception& error) {
    registry_logger()->error("Error handling tool {}: {}", name, error.what());
    // Also the path for a handler whose db() call found no connection, as that throws a
    // std::runtime_error.
    return failure(error.what());
  }
  // Outside the try block, so an exception from counting is not reported as the handler's failure.
  count(entry->counter);
  return reply;
}

}  // namespace zoral::mcp
