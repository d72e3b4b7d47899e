// /api/mcp over HTTP against the real back end: the access switch and its settings keys, the
// discovery card, Claude Desktop's file in the temporary home, and the connection profiles.
// Runs the back end in a temporary home and writes into that back end's database.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "database/connection.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// The back end is an ordinary member here, so each test starts its own process with a fresh home
// and database. That is why counts start at zero, and why a test may write a broken configuration
// file or drop a table without harming the others. The tests change state over HTTP, or through
// the helpers, which write into the live database and the temporary home, and then read it back
// through the routes.
class McpApi : public ::testing::Test {
 protected:
  // Each call opens and closes its own connection. The text runs as it stands, with no bound
  // values, so values joined into it must not contain a single quote.
  void write_db(const std::string& sql) { database::open_connection(backend.data_dir() / "zoral.db")->exec_script(sql); }

  void add_notes(int count, const std::string& source) {
    // The counter is static so that ids go on from call to call: adding 9 notes and then 1 gives
    // n0 to n8 and then n9. Starting at zero each time would repeat a primary key.
    static int next = 0;
    for (int i = 0; i < count; ++i) {
      write_db("INSERT INTO notes (id, title, text, source) VALUES ('n" + std::to_string(next++) + "', 'T', 'x', '" +
               source + "')");
    }
  }

  // Only builds the path; neither the folder nor the file exists until a test creates it.
  std::filesystem::path claude_file() const { return backend.home() / ".config/Claude/claude_desktop_config.json"; }

  BackendProcess backend;
};

TEST_F(McpApi, TheSwitchAndTheUsageTimesAreStoredAsNewSettingsKeys) {
  Json status = call_json(backend, "GET", "/api/mcp/status", 200);
  EXPECT_EQ(status["enabled"], false);
  EXPECT_EQ(status["last_used"], nullptr);
  EXPECT_EQ(status["notes_created_via_mcp"], 0);
  EXPECT_EQ(status["config"], call_json(backend, "GET", "/api/mcp/config", 200));
  EXPECT_EQ(status["config"]["args"], Json::array());
  EXPECT_EQ(status["config"]["db_path"], (backend.data_dir() / "zoral.db").string());
  // config_json is a string that itself holds JSON, so it is parsed a second time before its
  // command is compared with the one beside it.
  EXPECT_EQ(Json::parse(status["config"]["config_json"].get<std::string>())["mcpServers"]["zoral"]["command"],
            status["config"]["command"]);

  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/enable", 200, R"({"enabled": true})"), Json::parse(R"({"enabled": true})"));
  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/record-usage", 200), Json::parse(R"({"status": "recorded"})"));
  add_notes(1, "mcp:claude-desktop");
  add_notes(1, "MCP:other");
  add_notes(1, "manual");
  status = call_json(backend, "GET", "/api/mcp/status", 200);
  EXPECT_EQ(status["enabled"], true);
  EXPECT_TRUE(status["last_used"].is_string());
  // The "mcp:" prefix counts in either case, so "mcp:claude-desktop" and "MCP:other" give 2, while
  // "manual" is left out.
  EXPECT_EQ(status["notes_created_via_mcp"], 2);
  // The switch is also visible through the general settings route, as a real boolean and not as
  // text.
  EXPECT_EQ(call_json(backend, "GET", "/api/settings/mcp_enabled", 200), true);
  EXPECT_TRUE(call_json(backend, "GET", "/api/settings/mcp_enabled_at", 200).is_string());

  call_json(backend, "POST", "/api/mcp/enable", 200, R"({"enabled": false})");
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/status", 200)["enabled"], false);
  // Only true and false are accepted. Numbers, words, null and a missing key are refused instead
  // of being converted, so a sloppy client cannot flip the switch.
  for (const char* body : {R"({"enabled": "yes"})", R"({"enabled": 1})", "{}", R"({"enabled": null})"}) {
    EXPECT_EQ(backend.send("POST", "/api/mcp/enable", body).status, 422) << body;
  }
}

TEST_F(McpApi, DiscoveryCountsNotesThatAreNotPreviewsUntilDismissed) {
  // Ten rows are stored but only nine count, because the onboarding preview is left out. One more
  // note brings the count to 10, which is just enough.
  add_notes(9, "manual");
  add_notes(1, "onboarding_preview");
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/discovery-eligible", 200),
            Json::parse(R"({"eligible": false, "reason": "below_threshold", "notes_count": 9})"));
  add_notes(1, "granola");
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/discovery-eligible", 200),
            Json::parse(R"({"eligible": true, "reason": "notes_threshold", "notes_count": 10})"));
  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/dismiss-discovery", 200), Json::parse(R"({"status": "dismissed"})"));
  // The dismissal is looked at before the notes: there are still 10 of them, but the reply gives
  // the other reason and no count.
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/discovery-eligible", 200),
            Json::parse(R"({"eligible": false, "reason": "already_enabled_or_dismissed"})"));
}

TEST_F(McpApi, ClaudeDesktopIsConfiguredOnceBesideOtherServersAndRemovedAgain) {
  // The path is joined into the expected JSON because the temporary home is known only at run
  // time.
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/claude-desktop-status", 200),
            Json::parse(R"({"installed": false, "config_exists": false, "zoral_configured": false, "config_path": ")" +
                        claude_file().string() + "\"}"));
  // Before the folder exists, adding the entry answers 400 and removing it answers 404, so a
  // client can tell the two cases apart.
  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/configure-claude-desktop", 400)["detail"],
            "Claude Desktop is not installed. Please install Claude Desktop first.");
  EXPECT_EQ(call_json(backend, "DELETE", "/api/mcp/configure-claude-desktop", 404)["detail"],
            "Claude Desktop config not found");

  std::filesystem::create_directories(claude_file().parent_path());
  // The unnamed stream closes at the end of the statement, so the whole text is on disk before the
  // next request reads it.
  std::ofstream(claude_file()) << R"({"mcpServers": {"other": {"command": "other-server"}}, "theme": "dark"})";
  // The second round must find the entry already there and still succeed, leaving "other" and
  // "zoral" as the only two servers.
  for (int round = 0; round < 2; ++round) {
    const Json reply = call_json(backend, "POST", "/api/mcp/configure-claude-desktop", 200);
    EXPECT_EQ(reply["status"], "configured");
    EXPECT_EQ(reply["config_path"], claude_file().string());
  }
  std::ifstream file(claude_file());
  const Json document = Json::parse(file);
  // Settings the back end does not know, such as the theme, must survive the rewrite of the file.
  EXPECT_EQ(document["theme"], "dark");
  EXPECT_EQ(document["mcpServers"].size(), 2u);
  EXPECT_EQ(document["mcpServers"]["zoral"]["env"]["ZORAL_MCP_CLIENT"], "claude-desktop");
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/claude-desktop-status", 200)["zoral_configured"], true);

  EXPECT_EQ(call_json(backend, "DELETE", "/api/mcp/configure-claude-desktop", 200)["status"], "removed");
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/claude-desktop-status", 200)["zoral_configured"], false);

  // With a file that cannot be parsed, the status route still answers 200 and reports nothing
  // configured, while the configuring route fails with 500.
  std::ofstream(claude_file()) << "{broken";
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/claude-desktop-status", 200)["zoral_configured"], false);
  const std::string detail = call_json(backend, "POST", "/api/mcp/configure-claude-desktop", 500)["detail"];
  // rfind with position 0 tests for a prefix. What follows it is left open, since it describes the
  // particular read error.
  EXPECT_EQ(detail.rfind("Failed to read config: ", 0), 0u) << detail;
}

TEST_F(McpApi, ProfilesAreCreatedChangedAndDeletedExceptTheBuiltInOnes) {
  const Json listed = call_json(backend, "GET", "/api/mcp/connections", 200)["connections"];
  // A fresh database already holds two built-in profiles. The size is asserted first because the
  // lines below index into the list.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["client_id"], "claude-desktop");
  EXPECT_EQ(listed[0]["can_add_tag"], true);
  EXPECT_EQ(listed[1]["client_id"], "default");
  EXPECT_EQ(listed[1]["can_read_notes"], false);

  const Json created =
      call_json(backend, "POST", "/api/mcp/connections", 200, R"({"client_id": "cursor", "display_name": "Cursor"})");
  const std::string id = created["id"];
  EXPECT_EQ(id.rfind("conn-", 0), 0u);
  // The prefix "conn-" takes 5 characters and the generated part 21, which makes 26.
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(created["client_type"], "external");
  // A new profile starts with these six rights on and the five in the next loop off, so a change
  // to the defaults has to be made here too.
  for (const char* right : {"can_read_notes", "can_read_reads", "can_read_finds", "can_read_tasks", "can_read_digests",
                            "can_create_note"}) {
    EXPECT_EQ(created[right], true) << right;
  }
  for (const char* right : {"can_read_events", "can_read_people", "can_create_task", "can_save_url", "can_add_tag"}) {
    EXPECT_EQ(created[right], false) << right;
  }
  EXPECT_EQ(created["total_reads"], 0);
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/connections/" + id, 200), created);
  // client_id must be unique, and a different display_name does not help.
  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/connections", 409, R"({"client_id": "cursor", "display_name": "X"})")["detail"],
            "Connection with client_id 'cursor' already exists");

  write_db("UPDATE mcp_connections SET updated_at = '2000-01-01 00:00:00' WHERE id = '" + id + "'");
  // An empty body is a valid request that changes nothing, so the reply equals the profile as it
  // was created.
  EXPECT_EQ(call_json(backend, "PUT", "/api/mcp/connections/" + id + "/permissions", 200, "{}"), created);
  const Json changed = call_json(backend, "PUT", "/api/mcp/connections/" + id + "/permissions", 200,
                                 R"({"can_read_people": true, "can_read_notes": false})");
  EXPECT_EQ(changed["can_read_people"], true);
  EXPECT_EQ(changed["can_read_notes"], false);
  // The update is partial: can_read_reads was not in the body and keeps its value.
  EXPECT_EQ(changed["can_read_reads"], true);
  // Null does not mean "leave as it is"; a right that should stay unchanged has to be left out.
  for (const char* body : {R"({"can_read_people": 1})", R"({"can_read_people": null})", R"({"can_add_tag": "true"})"}) {
    EXPECT_EQ(backend.send("PUT", "/api/mcp/connections/" + id + "/permissions", body).status, 422) << body;
  }

  // The built-in profile does exist, so the refusal is a 400 and not the 404 for an unknown id.
  EXPECT_EQ(call_json(backend, "DELETE", "/api/mcp/connections/conn-default", 400)["detail"],
            "Cannot delete built-in connections");
  EXPECT_EQ(call_json(backend, "DELETE", "/api/mcp/connections/" + id, 200), Json::parse(R"({"status": "deleted"})"));
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/mcp/connections/" + id},
           {"DELETE", "/api/mcp/connections/" + id},
           {"PUT", "/api/mcp/connections/" + id + "/permissions"}}) {
    // The "{}" body is valid for the permissions route, as shown above, so the 404 there comes
    // from the deleted profile and not from the input.
    EXPECT_EQ(call_json(backend, method, path, 404, "{}")["detail"], "Connection not found") << method << path;
  }
}

TEST_F(McpApi, AClientIdMustBeShortPrintableTextAndTheTableMustExist) {
  // One character more than the 100 that are accepted further down.
  const std::string too_long(101, 'a');
  for (const std::string& body : {std::string(R"({"client_id": "", "display_name": "X"})"),
                                  R"({"client_id": ")" + too_long + R"(", "display_name": "X"})",
                                  std::string(R"({"client_id": "a\u0007b", "display_name": "X"})"),
                                  std::string(R"({"client_id": "tab\tbed", "display_name": "X"})"),
                                  std::string(R"({"client_id": 5, "display_name": "X"})"),
                                  std::string(R"({"client_id": "ok"})")}) {
    EXPECT_EQ(backend.send("POST", "/api/mcp/connections", body).status, 422) << body;
  }
  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/connections", 200,
                      R"({"client_id": ")" + std::string(100, 'b') + R"(", "display_name": "Long"})")["display_name"],
            "Long");

  // This comes last because the profile routes have no table from here on. Reading falls back to
  // an empty list or a 404, while creating a profile answers 500 and names the migration that is
  // needed.
  write_db("DROP TABLE mcp_connections");
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/connections", 200), Json::parse(R"({"connections": []})"));
  EXPECT_EQ(call_json(backend, "GET", "/api/mcp/connections/conn-default", 404)["detail"], "Connection not found");
  EXPECT_EQ(call_json(backend, "POST", "/api/mcp/connections", 500, R"({"client_id": "x", "display_name": "X"})")["detail"],
            "Migration 040 has not been applied");
}

}  // namespace
}  // namespace zoral::test
