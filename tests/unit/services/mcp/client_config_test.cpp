// Claude Desktop's configuration file: where it lies on each system, and adding or removing
// the entry without losing the file's other members, their order or the file's mode.
// Works in temporary folders standing in for the home folder.
#include "services/mcp/client_config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "support/temp_dir.hpp"

namespace zoral::test {
namespace {

namespace mcp = services::mcp;

// The returned lookup owns a copy of the map, so it stays valid after the argument is gone. A name
// not in the map gives nullopt, which differs from a variable set to an empty text.
config::EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ClaudeDesktopConfig, LiesWhereEachSystemKeepsIt) {
  // Both variables are set at once, so in the first three cases the system alone decides which of
  // them is used.
  const auto env = env_of({{"HOME", "/home/ann"}, {"APPDATA", "C:/Users/ann/AppData/Roaming"}});
  // A path of nullopt means that no location is known. Windows without APPDATA belongs here: HOME
  // is set in that case and must not serve as a substitute.
  struct Case {
    mcp::OsKind os;
    config::EnvLookup env;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {mcp::OsKind::macos, env, "/home/ann/Library/Application Support/Claude/claude_desktop_config.json"},
      {mcp::OsKind::linux, env, "/home/ann/.config/Claude/claude_desktop_config.json"},
      {mcp::OsKind::windows, env, "C:/Users/ann/AppData/Roaming/Claude/claude_desktop_config.json"},
      {mcp::OsKind::windows, env_of({{"HOME", "/home/ann"}}), std::nullopt},
      {mcp::OsKind::other, env, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::claude_config_path({c.os, c.env}), c.path);

  // A known system whose path cannot be worked out is treated like an unsupported one.
  const mcp::Platform windows_without_appdata{mcp::OsKind::windows, env_of({})};
  // Compares the dumped text, which fixes the order of the members and the explicit null for the
  // path as well as the values.
  EXPECT_EQ(mcp::claude_desktop_status(windows_without_appdata).dump(),
            R"({"installed":false,"config_exists":false,"zoral_configured":false,"config_path":null,)"
            R"("error":"Unsupported operating system"})");
  // The two actions report the same situation differently: adding throws UnsupportedSystem,
  // removing throws ConfigNotFound.
  EXPECT_THROW(mcp::configure_claude_desktop(windows_without_appdata, {}), mcp::UnsupportedSystem);
  EXPECT_THROW(mcp::remove_from_claude_desktop(windows_without_appdata), mcp::ConfigNotFound);
}

TEST(ClaudeDesktopConfig, TheServerCommandIsThePackagedProgramOrTheBuiltOne) {
  // For a packaged program the second argument is the program's own path, and the server lies in a
  // subfolder beside it. Otherwise, as in the next check, it is the build folder that holds the
  // server directly.
  EXPECT_EQ(mcp::server_command(true, "/opt/zoral/zoral-backend").command,
            "/opt/zoral/zoral-mcp-server/zoral-mcp-server");
  EXPECT_EQ(mcp::server_command(false, "/src/build").command, "/src/build/zoral-mcp-server");
  EXPECT_TRUE(mcp::server_command(true, "/opt/zoral/zoral-backend").args.empty());
  // XDG_DATA_HOME is the folder two levels above the database: /data/zoral/zoral.db gives /data.
  // The port is written as a string, as the values of an environment are. The text ends without a
  // line break.
  EXPECT_EQ(mcp::config_json(mcp::config_entry({"/bin/zoral-mcp-server", {}}, "/data/zoral/zoral.db", 18100)),
            "{\n  \"mcpServers\": {\n    \"zoral\": {\n      \"command\": \"/bin/zoral-mcp-server\",\n"
            "      \"args\": [],\n      \"env\": {\n        \"ZORAL_DB_PATH\": \"/data/zoral/zoral.db\",\n"
            "        \"ZORAL_MCP_CLIENT\": \"claude-desktop\",\n        \"XDG_DATA_HOME\": \"/data\",\n"
            "        \"ZORAL_API_PORT\": \"18100\"\n      }\n    }\n  }\n}");
}

TEST(ClaudeDesktopConfig, TheEntrysEnvironmentLeadsTheProgramToTheSameDataFolder) {
  const std::filesystem::path data_dir = "/srv/scratch/zoral";
  // Must be a copy, as auto makes it: a reference would point into the temporary entry that is
  // gone after this statement.
  const auto env = mcp::config_entry({"/bin/zoral-mcp-server", {}}, data_dir / "zoral.db", 8000)["env"];
  // HOME points elsewhere, as it would for the assistant that starts the program.
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    // The check comes first because env is const, and a const JSON object must not be indexed with
    // an absent key.
    if (env.contains(name)) return env[name].get<std::string>();
    if (name == "HOME") return "/home/someone-else";
    return std::nullopt;
  };
  // Closes the circle: the database in /srv/scratch/zoral gives an XDG_DATA_HOME of /srv/scratch,
  // and resolving with it leads back to /srv/scratch/zoral. Falling back to HOME would end under
  // /home/someone-else.
  EXPECT_EQ(config::resolve_data_dir(lookup), data_dir);
}

// A Linux home in a temporary folder. The members build on each other in the order of declaration:
// platform and path both read home, so it has to stay first.
class ClaudeDesktopFile : public ::testing::Test {
 protected:
  // Creates the folder without the file. The folder is what marks Claude as installed, so this is
  // an installation not yet configured.
  void SetUp() override { std::filesystem::create_directories(path.parent_path()); }

  TempDir home;
  mcp::Platform platform{mcp::OsKind::linux, env_of({{"HOME", home.path().string()}})};
  // Has to match what claude_config_path gives for Linux and this HOME, since the tests write here
  // and the service looks there.
  std::filesystem::path path = home / ".config/Claude/claude_desktop_config.json";
  nlohmann::ordered_json entry = mcp::config_entry({"/bin/zoral-mcp-server", {}}, "/data/zoral/zoral.db", 8000);
};

TEST_F(ClaudeDesktopFile, ConfiguringKeepsOtherMembersTheirOrderAndTheFileMode) {
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // mode is changed. The file already has an older zoral entry, a neighbour, and keys that are not
  // in alphabetical order.
  std::ofstream(path) << R"({"zeta": 1, "mcpServers": {"other": {"command": "x"}, "zoral": {"old": true}}, "alpha": "é"})";
  ::chmod(path.c_str(), 0640);

  EXPECT_EQ(mcp::configure_claude_desktop(platform, entry), path);
  // A second run on its own result must change nothing in what is checked below.
  EXPECT_EQ(mcp::configure_claude_desktop(platform, entry), path);
  // Needs ordered_json: the plain json type sorts its keys and would give alpha, mcpServers, zeta
  // whatever the file holds.
  const auto document = nlohmann::ordered_json::parse(file_text(path));
  std::vector<std::string> keys;
  for (const auto& [key, value] : document.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"zeta", "mcpServers", "alpha"}));
  EXPECT_EQ(document["mcpServers"]["other"], nlohmann::ordered_json({{"command", "x"}}));
  // The entry is replaced as a whole and not merged, so "old" is gone.
  EXPECT_EQ(document["mcpServers"]["zoral"], entry);
  // Text outside ASCII is written as an escape. The value is the same once parsed, though the
  // bytes differ from the input.
  EXPECT_NE(file_text(path).find("\\u00e9"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions. A rewrite that put a new file in
  // place without carrying over the mode would fail here.
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(mcp::claude_desktop_status(platform)["zoral_configured"], true);

  EXPECT_TRUE(mcp::remove_from_claude_desktop(platform));
  const auto removed = nlohmann::ordered_json::parse(file_text(path));
  EXPECT_FALSE(removed["mcpServers"].contains("zoral"));
  EXPECT_TRUE(removed["mcpServers"].contains("other"));
  const auto before = file_text(path);
  // With nothing to remove the call returns false and leaves the bytes as they are; it does not
  // rewrite the file in its own format.
  EXPECT_FALSE(mcp::remove_from_claude_desktop(platform));
  EXPECT_EQ(file_text(path), before);
}

TEST_F(ClaudeDesktopFile, AFileThatCannotBeCarriedOverStaysUntouched) {
  // Three ways to be unusable: not JSON at all, JSON that is no object, and an object whose
  // mcpServers is a list.
  for (const char* content : {"{broken", "[1, 2]", R"({"mcpServers": []})"}) {
    SCOPED_TRACE(content);
    std::ofstream(path) << content;
    EXPECT_THROW(mcp::configure_claude_desktop(platform, entry), mcp::ConfigUnreadable);
    EXPECT_THROW(mcp::remove_from_claude_desktop(platform), mcp::ConfigUnreadable);
    // Both calls above must throw before they open the file for writing, or the user's content
    // would be lost.
    EXPECT_EQ(file_text(path), content);
    // Unlike the two actions, asking for the status does not throw on such a file: it reports that
    // the file exists and is not configured.
    const auto status = mcp::claude_desktop_status(platform);
    EXPECT_EQ(status["config_exists"], true);
    EXPECT_EQ(status["zoral_configured"], false);
  }
}

TEST_F(ClaudeDesktopFile, ANewFileHoldsOnlyTheEntryAndAMissingFolderMeansNotInstalled) {
  mcp::configure_claude_desktop(platform, entry);
  // A file made from nothing is byte for byte the text that config_json gives for the same entry.
  EXPECT_EQ(file_text(path), mcp::config_json(entry));

  std::filesystem::remove_all(path.parent_path());
  // With the folder gone, adding reports a missing installation, whereas removing reports a
  // missing file.
  EXPECT_THROW(mcp::configure_claude_desktop(platform, entry), mcp::ClaudeNotInstalled);
  EXPECT_THROW(mcp::remove_from_claude_desktop(platform), mcp::ConfigNotFound);
  EXPECT_EQ(mcp::claude_desktop_status(platform)["installed"], false);
}

}  // namespace
}  // namespace zoral::test
