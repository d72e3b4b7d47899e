// The records of the MCP connection routes: the rights a profile carries, the request bodies of
// the enable, create and permissions routes, and the connection object they answer.
// Parsing and shaping only; no database access.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "http/validation.hpp"
#include "utils/field.hpp"

namespace zoral::models::mcp {

// One right of a profile: its column and what it grants, a read type or a write operation.
struct Right {
  std::string_view column;
  std::string_view grants;
  bool is_read;
  bool granted_to_new_profiles;
};

// The eleven rights in the order the connection object lists them.
inline constexpr std::array<Right, 11> kRights = {{
    {"can_read_notes", "note", true, true},
    {"can_read_reads", "read", true, true},
    {"can_read_finds", "find", true, true},
    {"can_read_tasks", "task", true, true},
    {"can_read_events", "event", true, false},
    {"can_read_people", "person", true, false},
    {"can_read_digests", "digest", true, true},
    {"can_create_note", "create_note", false, true},
    {"can_create_task", "create_task", false, false},
    {"can_save_url", "save_url", false, false},
    {"can_add_tag", "add_tag", false, false},
}};

struct MCPEnableRequest {
  bool enabled = false;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("enabled", &MCPEnableRequest::enabled);
  }
  static MCPEnableRequest parse(const nlohmann::json& body);
};

// client_id: 1 to 100 characters, no control characters; display_name: any text.
struct MCPConnectionCreate {
  std::string client_id;
  std::string display_name;

  // The client id's form is checked once both keys are read, so its problems follow theirs.
  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("client_id", &MCPConnectionCreate::client_id).required("display_name", &MCPConnectionCreate::display_name);
    in.check(&check_client_id, "`client_id` holds 1 to 100 characters and no control characters.");
  }
  static void check_client_id(http::BodyReader& reader, const MCPConnectionCreate& record);
  static MCPConnectionCreate parse(const nlohmann::json& body);
};

// The rights the body gives, each a boolean that null refuses; absent ones stay as they are.
// `rights` holds the given ones in kRights order.
struct MCPPermissionUpdate {
  utils::Field<bool> can_read_notes, can_read_reads, can_read_finds, can_read_tasks, can_read_events, can_read_people,
      can_read_digests, can_create_note, can_create_task, can_save_url, can_add_tag;
  std::vector<std::pair<Right, bool>> rights;

  using Key = utils::Field<bool> MCPPermissionUpdate::*;
  // The key of each right of kRights, in its order.
  static constexpr std::array<Key, kRights.size()> kKeys = {
      &MCPPermissionUpdate::can_read_notes,  &MCPPermissionUpdate::can_read_reads,  &MCPPermissionUpdate::can_read_finds,
      &MCPPermissionUpdate::can_read_tasks,  &MCPPermissionUpdate::can_read_events, &MCPPermissionUpdate::can_read_people,
      &MCPPermissionUpdate::can_read_digests, &MCPPermissionUpdate::can_create_note,
      &MCPPermissionUpdate::can_create_task, &MCPPermissionUpdate::can_save_url,    &MCPPermissionUpdate::can_add_tag};

  template <class Fields>
  static void body_fields(Fields& in) {
    for (std::size_t i = 0; i < kRights.size(); ++i) in.non_null(kRights[i].column, kKeys[i]);
  }
  static MCPPermissionUpdate parse(const nlohmann::json& body);
};

// The connection object of a stored profile row; a missing column reads as for a new profile.
nlohmann::ordered_json connection_json(const database::Row& row);

}  // namespace zoral::models::mcp
