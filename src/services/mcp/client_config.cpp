// Claude Desktop's configuration file: located per system, read keeping member order, and
// replaced whole through a temporary file so that a failed write never damages it.
#include "services/mcp/client_config.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "log/log.hpp"
#include "utils/files.hpp"

namespace zoral::services::mcp {
namespace {

auto client_config_logger() { return log::get("zoral.services.mcp"); }

constexpr std::string_view kFileName = "claude_desktop_config.json";
constexpr const char* kServersKey = "mcpServers";
constexpr const char* kEntryKey = "zoral";
// A file of our own making holds only our entry, but stays private like the user's others may be.
constexpr auto kNewFilePermissions = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Fixed when the program is built. On OsKind::other claude_config_path finds no file, so
// configuring throws UnsupportedSystem.
OsKind this_system() {
#if defined(__APPLE__)
  return OsKind::macos;
#elif defined(_WIN32)
  return OsKind::windows;
#elif defined(__linux__)
  return OsKind::linux;
#else
  return OsKind::other;
#endif
}

// The variable and value under which config::resolve_data_dir answers `data_dir`.
std::pair<std::string, std::string> data_dir_variable(const std::filesystem::path& data_dir) {
#if defined(_WIN32)
  // The number of parents removed on each system must mirror the folders config::resolve_data_dir
  // appends there; if that layout changes, these must change with it. Here two levels go: C:\a\b\c
  // gives C:\a.
  return {"LOCALAPPDATA", data_dir.parent_path().parent_path().string()};
#elif defined(__APPLE__)
  // Three levels go: /Users/u/Library/Application Support/x gives HOME=/Users/u.
  return {"HOME", data_dir.parent_path().parent_path().parent_path().string()};
#else
  // One level goes: /home/u/.local/share/x gives XDG_DATA_HOME=/home/u/.local/share.
  return {"XDG_DATA_HOME", data_dir.parent_path().string()};
#endif
}

std::string dump_indented(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::ordered_json::error_handler_t::replace);
}

// The document, refusing anything whose members cannot be carried over as they are.
nlohmann::ordered_json read_document(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // errno is read at once, before another call can overwrite it, to give the reason the open
  // failed.
  if (!file) throw ConfigUnreadable(std::error_code(errno, std::generic_category()).message());
  std::ostringstream text;
  text << file.rdbuf();
  nlohmann::ordered_json document;
  try {
    // An empty file is not valid JSON either, so it ends as ConfigUnreadable and is not treated as
    // an empty document.
    document = nlohmann::ordered_json::parse(text.str());
  } catch (const nlohmann::json::exception& error) {
    throw ConfigUnreadable(error.what());
  }
  if (!document.is_object()) throw ConfigUnreadable("the file does not hold a JSON object");
  // A missing mcpServers is fine, as configure_claude_desktop creates it. One that is present but
  // not an object is refused, null included: indexing it by key would throw for most types and
  // silently turn a null into an object.
  if (document.contains(kServersKey) && !document[kServersKey].is_object()) {
    throw ConfigUnreadable("mcpServers is not a JSON object");
  }
  return document;
}

void write_document(const std::filesystem::path& path, const nlohmann::ordered_json& document) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // The file is replaced, not edited in place, so its permissions have to be read beforehand and
  // handed on. A file that is missing or whose status cannot be read gets the owner-only mode.
  const auto permissions = !error && std::filesystem::exists(status) ? status.permissions() : kNewFilePermissions;
  try {
    utils::write_file_atomically(path, dump_indented(document), permissions);
  } catch (const std::exception& failure) {
    // Whatever went wrong in the write reaches callers as this one type.
    throw ConfigWriteFailed(failure.what());
  }
}

}  // namespace

Platform Platform::current() { return {this_system(), config::process_env}; }

std::optional<std::filesystem::path> claude_config_path(const Platform& platform) {
  switch (platform.os) {
    case OsKind::macos:
      return config::home_dir(platform.env) / "Library" / "Application Support" / "Claude" / kFileName;
    case OsKind::windows: {
      const auto appdata = platform.env("APPDATA");
      // There is no fallback to the home folder here. Without APPDATA, claude_desktop_status
      // reports the system as unsupported.
      if (!appdata) return std::nullopt;
      return std::filesystem::path(*appdata) / "Claude" / kFileName;
    }
    case OsKind::linux: return config::home_dir(platform.env) / ".config" / "Claude" / kFileName;
    case OsKind::other: break;
  }
  return std::nullopt;
}

ServerCommand server_command(bool packaged, const std::filesystem::path& backend_folder) {
  // With the back end in /opt/app/backend, packaged gives
  // /opt/app/zoral-mcp-server/zoral-mcp-server and unpackaged gives
  // /opt/app/backend/zoral-mcp-server. The folder must have no trailing separator, since
  // parent_path would then strip only that.
  const auto program = packaged ? backend_folder.parent_path() / "zoral-mcp-server" / "zoral-mcp-server"
                                : backend_folder / "zoral-mcp-server";
  return {program.string(), {}};
}

nlohmann::ordered_json config_entry(const ServerCommand& command, const std::filesystem::path& db_path,
                                    int api_port) {
  nlohmann::ordered_json entry;
  entry["command"] = command.command;
  entry["args"] = command.args;
  // The database's folder is taken as the data folder, so db_path must lie directly in it.
  const auto [data_variable, data_value] = data_dir_variable(db_path.parent_path());
  // Environment values have to be strings in the JSON, hence the port as text.
  entry["env"] = {{"ZORAL_DB_PATH", db_path.string()},
                  {"ZORAL_MCP_CLIENT", "claude-desktop"},
                  {data_variable, data_value},
                  {"ZORAL_API_PORT", std::to_string(api_port)}};
  return entry;
}

std::string config_json(const nlohmann::ordered_json& entry) {
  nlohmann::ordered_json document;
  // Indexing a null JSON value by key turns it into an object, so both levels are created by this
  // one assignment.
  document[kServersKey][kEntryKey] = entry;
  return dump_indented(document);
}

nlohmann::ordered_json claude_desktop_status(const Platform& platform) {
  nlohmann::ordered_json status;
  const auto path = claude_config_path(platform);
  if (!path) {
    status = {{"installed", false}, {"config_exists", false}, {"zoral_configured", false},
              {"config_path", nullptr}, {"error", "Unsupported operating system"}};
    return status;
  }
  const bool exists = std::filesystem::exists(*path);
  bool configured = false;
  if (exists) {
    // An unreadable file does not fail the status. It is logged and shown as existing but not
    // configured, whereas configuring or removing throws on the same file.
    try {
      const auto document = read_document(*path);
      configured = document.contains(kServersKey) && document[kServersKey].contains(kEntryKey);
    } catch (const ConfigUnreadable& error) {
      client_config_logger()->warn("Failed to read Claude Desktop config: {}", error.what());
    }
  }
  // Judged by the configuration folder alone, so "installed" can be true while config_exists is
  // still false.
  status["installed"] = std::filesystem::is_directory(path->parent_path());
  status["config_exists"] = exists;
  status["zoral_configured"] = configured;
  status["config_path"] = path->string();
  return status;
}

std::filesystem::path configure_claude_desktop(const Platform& platform, const nlohmann::ordered_json& entry) {
  const auto path = claude_config_path(platform);
  if (!path) throw UnsupportedSystem();
  // Checked before anything is written; the folder is not created here.
  if (!std::filesystem::is_directory(path->parent_path())) throw ClaudeNotInstalled();
  // An existing file is parsed in full before the write, so ConfigUnreadable leaves this function
  // with the file as it was.
  auto document = std::filesystem::exists(*path) ? read_document(*path) : nlohmann::ordered_json::object();
  // Creates mcpServers when it is missing. An earlier entry is replaced whole, not merged, so
  // members added to it by hand are lost.
  document[kServersKey][kEntryKey] = entry;
  try {
    write_document(*path, document);
  } catch (const ConfigWriteFailed& error) {
    client_config_logger()->error("Failed to write Claude Desktop config: {}", error.what());
    // A bare throw passes on the same exception, so the caller still sees ConfigWriteFailed.
    throw;
  }
  client_config_logger()->info("Successfully configured Claude Desktop at {}", path->string());
  return *path;
}

bool remove_from_claude_desktop(const Platform& platform) {
  const auto path = claude_config_path(platform);
  // A system without a known location and a missing file give the same exception here, unlike in
  // configure_claude_desktop.
  if (!path || !std::filesystem::exists(*path)) throw ConfigNotFound();
  auto document = read_document(*path);
  if (!document.contains(kServersKey) || !document[kServersKey].contains(kEntryKey)) return false;
  // Only the entry goes. mcpServers stays, possibly as an empty object, along with the other
  // servers.
  document[kServersKey].erase(kEntryKey);
  write_document(*path, document);
  client_config_logger()->info("Removed Zoral from Claude Desktop config");
  return true;
}

}  // namespace zoral::services::mcp
