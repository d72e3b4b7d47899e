// The MCP tools' titles: the live-item title look-up, with a table this store lacks giving none.
#include "mcp/item_titles.hpp"

#include "database/schema_errors.hpp"
#include "kg/live_items.hpp"

namespace zoral::mcp {

std::optional<std::string> live_title(database::Connection& connection, std::string_view content_type,
                                      const std::string& content_id) {
  return database::unless_schema_missing<std::optional<std::string>>(
      std::nullopt, [&] { return kg::live_item_title(connection, content_type, content_id); });
}

std::optional<std::string> readable_title(database::Connection& connection, const ConnectionPermissions& permissions,
                                          std::string_view content_type, const std::string& content_id) {
  if (!permissions.can_read(content_type)) return std::nullopt;
  return live_title(connection, content_type, content_id);
}

}  // namespace zoral::mcp
