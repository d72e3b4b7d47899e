// What one MCP connection may read and write: the permission record, how it is loaded from the
// connection profiles and the access switch, the source label of what it writes, and the
// bookkeeping of its profile row (last seen, call counters).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "services/mcp/connections.hpp"

namespace zoral::mcp {

inline constexpr std::array<std::string_view, 7> READ_TYPES = {"note", "read", "find", "task",
                                                               "event", "person", "digest"};
inline constexpr std::array<std::string_view, 4> WRITE_OPS = {"create_note", "create_task", "save_url", "add_tag"};

struct ConnectionPermissions {
  // The id the client was started with, also when the "default" profile supplied the rights.
  std::string client_id;
  // The profile row's id, or "conn-" + client id when no row applies.
  std::string connection_id;
  std::string client_type = "external";
  std::set<std::string, std::less<>> read_types;
  std::set<std::string, std::less<>> write_ops;
  // False when MCP access is switched off in the app's settings (then there are no rights).
  bool access_enabled = true;
  // True when a profile row supplied the rights, so that its counters can be kept.
  bool has_profile_row = false;

  bool can_read(std::string_view type) const { return read_types.count(type) > 0; }
  // The knowledge graph is built from notes, reads and finds: reading any of them reads the graph.
  bool can_read_graph() const { return can_read("note") || can_read("read") || can_read("find"); }
  bool can_write(std::string_view op) const { return write_ops.count(op) > 0; }
};

// ZORAL_MCP_CLIENT, or "default" when it is unset (set to "" it gives the empty id).
std::string get_client_id();
// "mcp:" + client id: the source of everything this connection stores.
std::string get_source_label(const std::string& client_id);

// A record without any right, for the given client.
ConnectionPermissions no_permissions(const std::string& client_id);

// The client's rights as the store says now: none unless the access switch is JSON true and a
// profile (the client's own, else "default") grants them. Never throws: a missing table, no
// profile, or any error gives no rights and a warning.
ConnectionPermissions load_permissions(database::Connection& connection, const std::string& client_id);

// The profile row's bookkeeping. Each write waits at most 200 ms for the write lock, so it never
// holds a call up; a counter increment that could not be written is added to the next one.
class ProfileBookkeeping {
 public:
  // Sets last_seen_at of the profile that supplied the record; failures are ignored.
  void touch_last_seen(database::Connection& connection, const ConnectionPermissions& permissions);
  // Adds one call to the profile's counter; failures are logged at debug level and kept for later.
  void increment_counter(database::Connection& connection, const ConnectionPermissions& permissions,
                         services::mcp::Counter counter);

 private:
  // Increments not yet written, by profile row and counter.
  std::map<std::pair<std::string, services::mcp::Counter>, std::int64_t> pending_;
};

// The sets of a record as the start line writes them: ['find', 'note'], [] when empty.
std::string format_set(const std::set<std::string, std::less<>>& values);

}  // namespace zoral::mcp
