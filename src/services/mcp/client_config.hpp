// Claude Desktop's configuration file and the entry in it that starts zoral-mcp-server: where the
// file lies on each system, what the entry holds, and reading, adding and removing it.
// Touches only that file (and a temporary file beside it).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.hpp"

namespace zoral::services::mcp {

enum class OsKind { macos, windows, linux, other };

// What the file's location depends on: the kind of system and its environment (home, APPDATA).
struct Platform {
  OsKind os;
  config::EnvLookup env;

  // This process's system and environment.
  static Platform current();
};

// The configuration file, or nothing on a system without one (Windows without APPDATA too).
std::optional<std::filesystem::path> claude_config_path(const Platform& platform);

struct ServerCommand {
  std::string command;
  std::vector<std::string> args;
};

// Packaged: zoral-mcp-server/zoral-mcp-server in the parent of the back end's folder; otherwise
// the zoral-mcp-server built beside the back end. No arguments either way.
ServerCommand server_command(bool packaged, const std::filesystem::path& backend_folder);

// The object under mcpServers -> zoral: command, args, env. The env holds ZORAL_DB_PATH and
// ZORAL_MCP_CLIENT, then what makes the program serve this back end's store and reach it: the
// variable its data folder is found through (XDG_DATA_HOME here; see config::resolve_data_dir),
// so that it opens `db_path`, and ZORAL_API_PORT, the port this back end listens on.
nlohmann::ordered_json config_entry(const ServerCommand& command, const std::filesystem::path& db_path,
                                    int api_port);
// {"mcpServers": {"zoral": entry}} indented by two spaces.
std::string config_json(const nlohmann::ordered_json& entry);

// The failures of the configure and remove operations; each route turns them into its status.
class UnsupportedSystem : public std::runtime_error {
 public:
  UnsupportedSystem() : std::runtime_error("Unsupported operating system") {}
};
class ClaudeNotInstalled : public std::runtime_error {
 public:
  ClaudeNotInstalled() : std::runtime_error("Claude Desktop is not installed. Please install Claude Desktop first.") {}
};
class ConfigNotFound : public std::runtime_error {
 public:
  ConfigNotFound() : std::runtime_error("Claude Desktop config not found") {}
};
// The file cannot be read, is not JSON, or its root or mcpServers is not an object.
class ConfigUnreadable : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
class ConfigWriteFailed : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// installed, config_exists, zoral_configured, config_path (and error on an unsupported system).
nlohmann::ordered_json claude_desktop_status(const Platform& platform);

// Sets mcpServers -> zoral to the entry, keeping every other member and the file's mode; answers
// the file's path. A file that cannot be read is left untouched (ConfigUnreadable).
std::filesystem::path configure_claude_desktop(const Platform& platform, const nlohmann::ordered_json& entry);
// Removes mcpServers -> zoral when there is one; the file is not rewritten otherwise.
// Answers true when an entry was removed.
bool remove_from_claude_desktop(const Platform& platform);

}  // namespace zoral::services::mcp
