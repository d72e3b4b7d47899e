// The MCP server of one client: answers the tool-list and tool-call requests with the rights the
// store grants at that moment, so changes made in the app apply from the next call on, and a call
// that finds the usable tools changed says so. One
// connection serves every request of the process: opening and closing one per call would make
// each call read the schema again and, as the last connection on the file, fold the WAL back.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "mcp/permissions.hpp"
#include "mcp/protocol.hpp"
#include "mcp/registry.hpp"

namespace zoral::mcp {

// Opens the connection to the existing database file; throws when it cannot.
using StoreOpener = std::function<std::unique_ptr<database::Connection>()>;

// The data folder's database file, never created here: the back end owns the schema. Throws
// std::runtime_error "Cannot open the Zoral database at {path}: {reason}" when it cannot.
std::unique_ptr<database::Connection> open_existing_store();

class Server final : public ToolProvider {
 public:
  Server(std::string client_id, StoreOpener open_store, const Registry& registry = tool_registry());

  // Loads the rights once for the start line and marks the profile as seen.
  ConnectionPermissions start();

  nlohmann::ordered_json list_tools() override;
  ToolReply call_tool(const std::string& name, const nlohmann::json& arguments) override;

 private:
  // One request's connection and the rights read on it; without a connection, no rights.
  struct Session {
    database::Connection* connection = nullptr;
    std::string error;
    ConnectionPermissions permissions;
  };
  Session open_session();
  // Keeps the tools `permissions` allow; true when they differ from those of the last request.
  bool note_usable_tools(const ConnectionPermissions& permissions);
  // The kept connection, opened on first use, again after a failed open, and again when its
  // file was replaced (the back end's recovery rebuilds the database as a new file).
  database::Connection& store();

  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
  };

  std::string client_id_;
  StoreOpener open_store_;
  const Registry& registry_;
  ProfileBookkeeping bookkeeping_;
  std::unique_ptr<database::Connection> connection_;
  std::optional<FileIdentity> file_;  // of connection_'s file when it was opened
  std::vector<bool> usable_tools_;  // as the last request found them; empty before the first
};

}  // namespace zoral::mcp
