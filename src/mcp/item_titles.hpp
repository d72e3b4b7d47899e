// The titles the MCP lookup tools show for content items, read by id from each type's own table:
// deleted items, missing rows, empty values and tables this store lacks have none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "mcp/permissions.hpp"

namespace zoral::mcp {

// note: title, read: title, find: name, task: text, event: title, digest: headline; nothing for
// any other type.
std::optional<std::string> live_title(database::Connection& connection, std::string_view content_type,
                                      const std::string& content_id);

// live_title, or nothing when the connection may not read the type.
std::optional<std::string> readable_title(database::Connection& connection, const ConnectionPermissions& permissions,
                                          std::string_view content_type, const std::string& content_id);

}  // namespace zoral::mcp
