// Each request reads the rights on the process's one connection and serves the request with it.
#include "mcp/server.hpp"

#include <sys/stat.h>

#include <stdexcept>
#include <string>

#include "config/config.hpp"
#include "log/log.hpp"

namespace zoral::mcp {
namespace {

// Serves one client's requests over a database connection kept between them. Each request opens a
// session, which fetches or reopens the connection and reads the rights afresh, then records which
// tools those rights allow. A failed open becomes a session without rights that carries the error
// text, so the request still gets an answer.
auto server_logger() { return log::get("zoral.mcp.server"); }

}  // namespace

std::unique_ptr<database::Connection> open_existing_store() {
  const auto path = config::db_path();
  try {
    return database::open_connection(path, database::Connection::Mode::read_write_existing);
  } catch (const std::exception& error) {
    // SQLite's own text names no file; the user needs to know which one was tried.
    throw std::runtime_error("Cannot open the Zoral database at " + path.string() + ": " + error.what());
  }
}

Server::Server(std::string client_id, StoreOpener open_store, const Registry& registry)
    : client_id_(std::move(client_id)), open_store_(std::move(open_store)), registry_(registry) {}

database::Connection& Server::store() {
  // Device and inode tell a replaced file from the old one, which the path alone cannot. The
  // result is empty when stat fails.
  const auto identify = [](const std::string& path) -> std::optional<FileIdentity> {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
  };
  // Without the !file_ test, a failed stat at opening and another now would compare equal, and the
  // old connection would be kept.
  if (connection_ && (!file_ || identify(connection_->filename()) != file_)) connection_.reset();
  if (!connection_) {
    connection_ = open_store_();
    file_ = identify(connection_->filename());
  }
  return *connection_;
}

Server::Session Server::open_session() {
  Session session;
  try {
    // Borrowed from the server; a later store() call may close it, so a session must not be kept
    // past its request.
    session.connection = &store();
  } catch (const std::exception& error) {
    session.error = error.what();
    server_logger()->warn("Failed to load MCP permissions: {}, no permissions granted", session.error);
  }
  session.permissions =
      session.connection ? load_permissions(*session.connection, client_id_) : no_permissions(client_id_);
  return session;
}

bool Server::note_usable_tools(const ConnectionPermissions& permissions) {
  auto usable = usable_tools(registry_, permissions);
  // The first request has nothing to compare with and reports no change. Later ones compare flag
  // by flag, which works because the registry's order is fixed.
  const bool changed = !usable_tools_.empty() && usable != usable_tools_;
  usable_tools_ = std::move(usable);
  return changed;
}

ConnectionPermissions Server::start() {
  auto session = open_session();
  note_usable_tools(session.permissions);
  if (session.connection) bookkeeping_.touch_last_seen(*session.connection, session.permissions);
  return session.permissions;
}

nlohmann::ordered_json Server::list_tools() {
  const auto permissions = open_session().permissions;
  // The client is about to receive this list, so later calls must report changes against it and
  // not against an older one.
  note_usable_tools(permissions);
  return get_filtered_tools(registry_, permissions);
}

ToolReply Server::call_tool(const std::string& name, const nlohmann::json& arguments) {
  auto session = open_session();
  // The context holds the permissions by reference, so the session has to outlive it.
  ToolContext context{session.connection, session.permissions, session.error};
  auto reply = handle_tool_call(registry_, name, arguments, context, [&](services::mcp::Counter counter) {
    if (session.connection) bookkeeping_.increment_counter(*session.connection, session.permissions, counter);
  });
  // Uses the rights read before the handler ran; a change made meanwhile shows at the next
  // request.
  reply.tools_changed = note_usable_tools(session.permissions);
  return reply;
}

}  // namespace zoral::mcp
