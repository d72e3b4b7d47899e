// The server of one client: rights read afresh for every request, and a database file that is
// missing or damaged giving no rights without the program ever creating a file.
// Works on migrated databases and files in temporary folders.
#include "mcp/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "services/mcp/access.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

// The path is copied into the opener, which outlives this call. The mode opens an existing file
// and does not create one, which the test of a missing file rests on.
mcp::StoreOpener opener(const std::filesystem::path& path) {
  return [path] { return database::open_connection(path, database::Connection::Mode::read_write_existing); };
}

bool shows_notes(mcp::Server& server) {
  return server.call_tool("discover", {}).text.find("**Notes**") != std::string::npos;
}

TEST(McpServer, ReadsTheRightsAgainForEveryRequest) {
  MigratedDatabase db;
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'T', 'x')");
  mcp::Server server("claude-desktop", opener(db.path()));
  EXPECT_FALSE(server.start().access_enabled);
  EXPECT_FALSE(shows_notes(server));

  services::mcp::write_key(*db, services::mcp::kEnabledKey, true);
  EXPECT_TRUE(shows_notes(server));
  // Two discover calls have run by now; the first was refused while access was off and is not
  // counted, so the total is 1.
  EXPECT_EQ(db.count("SELECT total_reads FROM mcp_connections WHERE client_id = 'claude-desktop'"), 1);
  db->execute("UPDATE mcp_connections SET can_read_notes = 0 WHERE client_id = 'claude-desktop'");
  EXPECT_FALSE(shows_notes(server));
  const auto tools = server.list_tools();
  EXPECT_TRUE(std::none_of(tools.begin(), tools.end(), [](const auto& tool) { return tool["name"] == "get_note"; }));
}

TEST(McpServer, AMissingOrDamagedFileGivesNoRightsAndIsNeverCreated) {
  TempDir dir;
  const auto missing = dir / "data" / "zoral.db";
  mcp::Server absent("claude-desktop", opener(missing));
  EXPECT_TRUE(absent.start().read_types.empty());
  const auto reply = absent.call_tool("discover", {});
  EXPECT_TRUE(reply.is_error);
  EXPECT_EQ(reply.text, "Error executing discover: unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

  const auto damaged = dir / "zoral.db";
  // The temporary stream closes at the end of this statement, so all 4096 bytes are in the file
  // before the server opens it.
  std::ofstream(damaged) << std::string(4096, 'x');
  mcp::Server unreadable("claude-desktop", opener(damaged));
  const auto permissions = unreadable.start();
  EXPECT_TRUE(permissions.read_types.empty());
  EXPECT_TRUE(permissions.write_ops.empty());
  const auto unknown = unreadable.call_tool("nope", {}).text;
  // The unknown name is reported ahead of the unreadable store, and the names listed are not cut
  // down to this client's rights, which are empty.
  EXPECT_TRUE(unknown.starts_with("Unknown tool: nope. Available tools: search, get_note, ")) << unknown;
}

TEST(McpServer, KeepsOneConnectionAndOpensAgainOnlyForAReplacedOrMissingFile) {
  TempDir dir;
  const auto path = dir / "zoral.db";
  int opens = 0;
  mcp::Server server("claude-desktop", [&] {
    // Counted before the opening, so a failed attempt counts too.
    ++opens;
    return database::open_connection(path, database::Connection::Mode::read_write_existing);
  });
  server.start();  // no file yet: nothing kept
  EXPECT_EQ(opens, 1);

  {
    MigratedDatabase db;
    // Brings the content of the write-ahead log into the main file, the one file that is copied.
    db->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
    std::filesystem::copy_file(db.path(), path);
  }
  for (int call = 0; call < 3; ++call) server.call_tool("discover", {});
  server.list_tools();
  // One failed opening in start, then one that serves all three calls and the listing: 1 + 1 = 2.
  EXPECT_EQ(opens, 2);

  // A rebuilt database is a new file under the same name.
  MigratedDatabase rebuilt;
  services::mcp::write_key(*rebuilt, services::mcp::kEnabledKey, true);
  rebuilt->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'T', 'x')");
  rebuilt->exec_script("PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(rebuilt.path(), dir / "rebuilt.db");
  // Renaming puts another file in place under the same name; the notes shown next can come from
  // that file alone, as the first copy had no access turned on.
  std::filesystem::rename(dir / "rebuilt.db", path);
  EXPECT_TRUE(shows_notes(server));
  EXPECT_EQ(opens, 3);
}

}  // namespace
}  // namespace zoral::test
