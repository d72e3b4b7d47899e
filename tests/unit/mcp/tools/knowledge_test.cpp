// The discover tool: counts of the readable types only, the restricted and empty lines, the
// switched-off store, top topics from the knowledge graph and the tools the connection may use.
// Works on migrated databases in temporary folders.
#include <gtest/gtest.h>

#include "mcp/registry.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

// Drives the discover tool through the registry's general call handler and checks the Markdown
// text it returns. Each test builds its own store, picks a set of rights and hands both to one
// helper, which wraps them in a tool context. Rights decide which counts, topics and tools show
// up, so most cases keep the data still and vary the rights. With a null connection the context
// carries this message instead, and the reply has to repeat it.
constexpr const char* kNoStore = "Cannot open the Zoral database at /gone/zoral.db: unable to open database file";

// A null connection is what selects the error text, so a test cannot pass a store and an error
// together. The counter callback does nothing because these tests look only at the reply.
std::string discover(database::Connection* connection, const mcp::ConnectionPermissions& permissions) {
  mcp::ToolContext context{connection, permissions, connection ? "" : kNoStore};
  return mcp::handle_tool_call(mcp::tool_registry(), "discover", nlohmann::json::object(), context,
                               [](services::mcp::Counter) {})
      .text;
}

// Starts from a connection with no rights and fills in the read types alone. Tests that need
// access switched off change that flag on the returned copy.
mcp::ConnectionPermissions reading(std::set<std::string, std::less<>> reads) {
  auto permissions = mcp::no_permissions("tester");
  permissions.read_types = std::move(reads);
  return permissions;
}

// The deleted rows come first: a count of 1234 with 2 deleted inserts n0 to n1235 and marks n0 and
// n1. Ids restart at n0, so call it once per database.
void add_notes(database::Connection& db, int count, int deleted) {
  for (int i = 0; i < count + deleted; ++i) {
    db.execute("INSERT INTO notes (id, title, text, is_deleted) VALUES (?, 'T', 'x', ?)",
               {"n" + std::to_string(i), i < deleted ? 1 : 0});
  }
}

TEST(DiscoverTool, ShowsOnlyWhatTheConnectionMayRead) {
  MigratedDatabase db;
  // A count above 999 makes the thousands separator visible, and 1,234 rather than 1,236 shows
  // that deleted notes are left out.
  add_notes(*db, 1234, 2);
  db->execute("INSERT INTO finds (id, name) VALUES ('f1', 'Lamp')");
  // The person has more mentions than the topic, 40 against 12, so a list ranked without regard to
  // entity type would show the wrong name.
  db->execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES "
              "('e1', 'Gardening', 'gardening', 'topic', 12), ('e2', 'Ann', 'ann', 'person', 40)");

  // Comparing the whole reply pins section order and blank lines. The find in the store must leave
  // no trace but the line about unshared types, and the tool list has no get_read or get_find.
  const auto notes_only = discover(&*db, reading({"note"}));
  EXPECT_EQ(notes_only,
            "# Zoral — Your Knowledge Base\n\n"
            "## Content Overview\n\n"
            "- **Notes**: 1,234\n\n"
            "**Total**: 1,234 items\n\n"
            "_Some content types are not shared with this connection._\n\n"
            "## Top Topics\n\n"
            "- **Gardening** (12 mentions)\n\n"
            "## Available Tools\n\n"
            "- **search**: Search across the user's notes, reads, finds, people, calendar events, and digests.\n"
            "- **get_note**: Retrieve the full content of a note by ID.\n"
            "- **get_entity_context**: Look up a person, topic, company, tool, project, or location in the user's "
            "Knowledge Graph.\n"
            "- **get_related_content**: Find content related to a specific item via semantic similarity, shared "
            "concepts, and thread connections.\n"
            "- **discover**: Discover what's available in this Zoral instance.\n"
            "- **get_context**: Get a comprehensive, token-budgeted context package on a topic.\n"
            "- **get_recent_activity**: Get a chronological feed of recently added items.\n\n"
            "## Getting Started\n\n"
            "1. Use `search` to find specific content by keyword or topic\n"
            "2. Use `get_context` for a comprehensive briefing on a topic\n"
            "3. Use `get_recent_activity` to see what's been added recently\n"
            "4. Use `get_note`, `get_read`, or `get_find` to read full content by ID");

  // With all seven types readable the line about unshared types must vanish, so the total, 1,234 +
  // 1, is followed directly by the topics.
  auto everything = reading({"note", "read", "find", "task", "event", "person", "digest"});
  const auto all = discover(&*db, everything);
  EXPECT_NE(all.find("- **Notes**: 1,234\n- **Finds**: 1\n\n**Total**: 1,235 items\n\n## Top Topics"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("Calendar Events"), std::string::npos);  // none yet: no line

  // The event right is still granted here, so the tool does try a type whose table is gone. The
  // other counts must survive that.
  db->exec_script("DROP TABLE google_calendar_events");
  EXPECT_NE(discover(&*db, everything).find("**Total**: 1,235 items"), std::string::npos);
}

TEST(DiscoverTool, SaysWhenThereIsNothingOrAccessIsOff) {
  MigratedDatabase db;
  const auto empty = discover(&*db, reading({"note", "read", "find", "task", "event", "person", "digest"}));
  EXPECT_NE(empty.find("## Content Overview\n\n_No content yet._\n\n## Available Tools"), std::string::npos) << empty;

  // Notes exist and their type stays readable, so only the switch can explain the refusal.
  add_notes(*db, 3, 0);
  auto off = reading({"note", "read", "find"});
  off.access_enabled = false;
  EXPECT_EQ(discover(&*db, off),
            "Permission denied: MCP access is off in Zoral's settings. Turn it on there to share your content.");
}

TEST(DiscoverTool, NamesNoTopicWithoutTheRightToReadTheGraph) {
  MigratedDatabase db;
  db->execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES "
              "('e1', 'Project Falcon acquisition', 'project falcon acquisition', 'topic', 42)");
  auto off = reading({"note", "read", "find", "task", "event", "person", "digest"});
  off.access_enabled = false;
  // The fourth case holds four read types and still may not see topics; the last holds all seven
  // and is stopped by the switch alone.
  const struct {
    const char* name;
    mcp::ConnectionPermissions permissions;
  } cases[] = {
      {"no rights", mcp::no_permissions("tester")},
      {"a never-configured client", mcp::no_permissions("never-configured")},
      {"the empty client name", mcp::no_permissions("")},
      {"tasks, events, people and digests only", reading({"task", "event", "person", "digest"})},
      {"access switched off", off},
  };
  // Only the topic's name is searched for, so a refusal and an ordinary reply without topics both
  // pass.
  for (const auto& c : cases)
    EXPECT_EQ(discover(&*db, c.permissions).find("Project Falcon"), std::string::npos) << c.name;
  // One readable content type is enough. This also proves that the fixture can produce the line,
  // without which the absence checks above would mean little.
  EXPECT_NE(discover(&*db, reading({"find"})).find("- **Project Falcon acquisition** (42 mentions)"), std::string::npos);
}

// "No content yet" would tell the user that the store is empty when it is out of reach.
TEST(DiscoverTool, WithoutADatabaseSaysWhy) {
  // The connection has no rights either, and the exact match shows that the store error is what
  // comes back.
  EXPECT_EQ(discover(nullptr, mcp::no_permissions("tester")), std::string("Error executing discover: ") + kNoStore);
}

}  // namespace
}  // namespace zoral::test
