// Loading a connection's rights from its profile row and the access switch, and keeping the
// row's bookkeeping without ever delaying or failing a call.
#include "mcp/permissions.hpp"

#include <cstdlib>

#include "database/durability.hpp"
#include "log/log.hpp"
#include "services/mcp/access.hpp"

namespace zoral::mcp {
namespace {

namespace profiles = services::mcp;

auto permissions_logger() { return log::get("zoral.mcp.permissions"); }

constexpr int kBookkeepingBusyWaitMs = 200;

// The bookkeeping statements' settings, the call's own again afterwards: a short busy wait, and
// no fsync at their commit. A counter lost to a power cut costs nothing, a wait for the disk
// would cost the call.
class BookkeepingSettings {
 public:
  explicit BookkeepingSettings(database::Connection& connection) : connection_(connection), unsynced_(connection) {
    connection_.raw().setBusyTimeout(kBookkeepingBusyWaitMs);
  }
  ~BookkeepingSettings() { connection_.raw().setBusyTimeout(database::kBusyTimeoutMs); }
  BookkeepingSettings(const BookkeepingSettings&) = delete;
  BookkeepingSettings& operator=(const BookkeepingSettings&) = delete;

 private:
  database::Connection& connection_;
  database::UnsyncedCommits unsynced_;
};

ConnectionPermissions from_profile(const database::Row& row, const std::string& client_id) {
  ConnectionPermissions permissions = no_permissions(client_id);
  permissions.connection_id = row["id"].as_text();
  if (const auto* type = row.find("client_type"); type && type->is_text()) permissions.client_type = type->as_text();
  for (const auto& right : profiles::kRights) {
    // A missing column throws: a damaged profile grants nothing.
    const auto& flag = row[right.column];
    if (!flag.is_int() || flag.as_int() == 0) continue;
    (right.is_read ? permissions.read_types : permissions.write_ops).emplace(right.grants);
  }
  permissions.has_profile_row = true;
  return permissions;
}

}  // namespace

std::string get_client_id() {
  const char* value = std::getenv("ZORAL_MCP_CLIENT");
  return value ? value : std::string(profiles::kDefaultClientId);
}

std::string get_source_label(const std::string& client_id) { return "mcp:" + client_id; }

ConnectionPermissions no_permissions(const std::string& client_id) {
  ConnectionPermissions permissions;
  permissions.client_id = client_id;
  permissions.connection_id = "conn-" + client_id;
  return permissions;
}

ConnectionPermissions load_permissions(database::Connection& connection, const std::string& client_id) {
  try {
    if (!profiles::is_true(connection, profiles::kEnabledKey)) {
      auto permissions = no_permissions(client_id);
      permissions.access_enabled = false;
      return permissions;
    }
    if (!profiles::has_connections_table(connection)) {
      permissions_logger()->warn("mcp_connections table not found, no permissions granted");
      return no_permissions(client_id);
    }
    const auto row = profiles::find_profile_for_client(connection, client_id);
    if (!row) {
      permissions_logger()->warn("No default MCP connection profile found, no permissions granted");
      return no_permissions(client_id);
    }
    return from_profile(*row, client_id);
  } catch (const std::exception& error) {
    permissions_logger()->warn("Failed to load MCP permissions: {}, no permissions granted", error.what());
    return no_permissions(client_id);
  }
}

void ProfileBookkeeping::touch_last_seen(database::Connection& connection, const ConnectionPermissions& permissions) {
  if (!permissions.has_profile_row) return;
  try {
    BookkeepingSettings settings(connection);
    profiles::touch_last_seen(connection, permissions.connection_id);
  } catch (const std::exception&) {
    // The next start sets it again; nothing depends on it meanwhile.
  }
}

void ProfileBookkeeping::increment_counter(database::Connection& connection, const ConnectionPermissions& permissions,
                                           services::mcp::Counter counter) {
  if (!permissions.has_profile_row) return;
  auto& pending = pending_[{permissions.connection_id, counter}];
  ++pending;
  try {
    BookkeepingSettings settings(connection);
    profiles::increment_counter(connection, permissions.connection_id, counter, pending);
    pending = 0;
  } catch (const std::exception& error) {
    permissions_logger()->debug("Failed to increment counter {}: {}",
                    counter == services::mcp::Counter::total_reads ? "total_reads" : "total_writes", error.what());
  }
}

std::string format_set(const std::set<std::string, std::less<>>& values) {
  std::string text = "[";
  for (const auto& value : values) text += (text.size() > 1 ? ", '" : "'") + value + "'";
  return text + "]";
}

}  // namespace zoral::mcp
