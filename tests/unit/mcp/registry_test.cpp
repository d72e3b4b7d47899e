// The permission rule, the filtered tool list and the dispatcher's four outcomes, over a small
// test registry of a read tool, a write tool, an always-allowed tool and a failing tool.
#include "mcp/registry.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zoral::test {
namespace {

using mcp::ConnectionPermissions;
using mcp::ToolEntry;
using services::mcp::Counter;

// Both sets replace those of no_permissions and its other fields stay, so the cases below count on
// access being on unless switched_off takes it away.
ConnectionPermissions with_rights(std::set<std::string, std::less<>> reads, std::set<std::string, std::less<>> writes) {
  auto permissions = mcp::no_permissions("tester");
  permissions.read_types = std::move(reads);
  permissions.write_ops = std::move(writes);
  return permissions;
}

ConnectionPermissions switched_off(ConnectionPermissions permissions) {
  permissions.access_enabled = false;
  return permissions;
}

// The first number of an entry sets its place: the entries stand here as 3, 1, 2, 4, and the tests
// expect get_note, discover, create_note, broken.
mcp::Registry test_registry() {
  // Builds a handler that keeps its own copy of the text, as the parameter ends when the factory
  // returns. The request for a note_id is an ordinary answer, not a throw, which is why such a
  // call still counts.
  const auto reply = [](std::string text) {
    return [text](const mcp::Arguments& arguments, mcp::ToolContext&) {
      const auto note_id = arguments.text("note_id");
      return note_id.empty() ? "Please provide a note_id." : text + " " + note_id;
    };
  };
  // An entry names the read types of which one is enough, then the write operation it needs;
  // discover has neither and so needs no right. get_note takes note or read, and the listing cases
  // try both.
  std::vector<ToolEntry> entries = {
      {3, mcp::tool_descriptor("create_note", "Create a note.\nMore."), reply("created"), {}, "create_note",
       Counter::total_writes},
      {1, mcp::tool_descriptor("get_note", "Read a note.", {{"note_id", {{"type", "string"}}}}, {"note_id"}),
       reply("note"), {"note", "read"}, std::nullopt, Counter::total_reads},
      {2, mcp::tool_descriptor("discover", "Overview."), reply("overview"), {}, std::nullopt, Counter::total_reads},
      {4, mcp::tool_descriptor("broken", "Fails."),
       [](const mcp::Arguments&, mcp::ToolContext&) -> std::string { throw std::runtime_error("no such table: x"); },
       {"task"}, std::nullopt, Counter::total_reads},
  };
  return mcp::Registry(std::move(entries));
}

// Keeps the order of the array, so comparing the result checks the order as well as the choice of
// tools.
std::vector<std::string> names(const nlohmann::ordered_json& tools) {
  std::vector<std::string> result;
  for (const auto& tool : tools) result.push_back(tool["name"]);
  return result;
}

TEST(ToolRegistry, ListsThePermittedToolsInRegistryOrder) {
  const auto registry = test_registry();
  // The row with add_tag holds a right that no entry asks for, and it adds nothing to the list.
  // The last row has the rights of the row before it, yet lists nothing once access is off.
  struct Case {
    ConnectionPermissions permissions;
    std::vector<std::string> listed;
  } cases[] = {
      {with_rights({}, {}), {"discover"}},
      {with_rights({"read"}, {}), {"get_note", "discover"}},
      {with_rights({"task"}, {}), {"discover", "broken"}},
      {with_rights({}, {"create_note", "add_tag"}), {"discover", "create_note"}},
      {with_rights({"note", "task"}, {"create_note"}), {"get_note", "discover", "create_note", "broken"}},
      {switched_off(with_rights({"note", "task"}, {"create_note"})), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(mcp::get_filtered_tools(registry, c.permissions)), c.listed);

  const auto descriptor = registry.find("get_note")->descriptor;
  EXPECT_EQ(descriptor.dump(), R"({"name":"get_note","description":"Read a note.","inputSchema":)"
                               R"({"type":"object","properties":{"note_id":{"type":"string"}},"required":["note_id"]}})");
  // Without given properties the schema still holds an empty properties object, and the required
  // key is left out.
  EXPECT_EQ(registry.find("discover")->descriptor["inputSchema"].dump(), R"({"type":"object","properties":{}})");
}

TEST(ToolRegistry, CountsEveryCallWhoseHandlerAnsweredAndNoOther) {
  const auto registry = test_registry();
  const auto permissions = with_rights({"note", "task"}, {});
  // The rows fix the order of the checks. An unknown name is reported even with a store error set;
  // the store error comes before the permission check, as create_note is not permitted here and
  // still gets the store's message; then come the right and the handler. A refusal and an unknown
  // name are not errors, while a throw and a store error are, and none of these four is counted.
  struct Case {
    std::string tool;
    nlohmann::json arguments;
    std::string reply;
    std::vector<Counter> counted;
    bool is_error = false;
    std::string store_error = "";
  } cases[] = {
      {"get_note", {{"note_id", "  n1 "}}, "note n1", {Counter::total_reads}},
      {"get_note", nullptr, "Please provide a note_id.", {Counter::total_reads}},
      {"create_note", {}, "Permission denied: 'create_note' is not available to this connection.", {}},
      {"Get_Note", {}, "Unknown tool: Get_Note. Available tools: get_note, discover, create_note, broken", {}},
      {"broken", {}, "Error executing broken: no such table: x", {}, true},
      {"get_note", {{"note_id", 5}}, "Error executing get_note: Argument 'note_id' must be a string", {}, true},
      {"create_note", {}, "Error executing create_note: Cannot open the Zoral database at /x: gone", {}, true,
       "Cannot open the Zoral database at /x: gone"},
      {"Get_Note", {}, "Unknown tool: Get_Note. Available tools: get_note, discover, create_note, broken", {}, false,
       "Cannot open the Zoral database at /x: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.store_error);
    std::vector<Counter> counted;
    mcp::ToolContext context{nullptr, permissions, c.store_error};
    const auto reply = mcp::handle_tool_call(registry, c.tool, c.arguments, context,
                                             [&](Counter counter) { counted.push_back(counter); });
    EXPECT_EQ(reply.text, c.reply);
    EXPECT_EQ(reply.is_error, c.is_error);
    EXPECT_EQ(counted, c.counted);
  }
}

TEST(ToolRegistry, RefusesEveryToolWhileAccessIsOff) {
  const auto registry = test_registry();
  // These rights would permit all four tools, so the refusal comes from the switch; discover,
  // which needs no right, is refused as well.
  const auto permissions = switched_off(with_rights({"note", "task"}, {"create_note"}));
  for (const char* tool : {"get_note", "discover", "create_note", "broken"}) {
    mcp::ToolContext context{nullptr, permissions, ""};
    bool counted = false;
    EXPECT_EQ(mcp::handle_tool_call(registry, tool, {{"note_id", "n1"}}, context, [&](Counter) { counted = true; }).text,
              "Permission denied: MCP access is off in Zoral's settings. Turn it on there to share your content.")
        << tool;
    EXPECT_FALSE(counted) << tool;
  }
}

TEST(ToolRegistry, RefusesTwoToolsOfOneName) {
  // Two copies of one entry. The null handler is not called, as the constructor throws before a
  // registry exists.
  std::vector<ToolEntry> entries(2, {1, mcp::tool_descriptor("same", "Same."), nullptr, {}, std::nullopt,
                                     Counter::total_reads});
  EXPECT_THROW(mcp::Registry{std::move(entries)}, std::logic_error);
}

}  // namespace
}  // namespace zoral::test
