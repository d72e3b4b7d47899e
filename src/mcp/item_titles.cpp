// One fixed query per content type; soft-deleted types filter their deleted rows out.
#include "mcp/item_titles.hpp"

#include <array>

#include "database/schema_errors.hpp"

namespace zoral::mcp {
namespace {

struct TitleSource {
  std::string_view type;
  std::string_view sql;
};

constexpr std::array<TitleSource, 6> kTitleSources = {{
    {"note", "SELECT title AS title FROM notes WHERE id = ? AND is_deleted = 0"},
    {"read", "SELECT title AS title FROM reads WHERE id = ? AND is_deleted = 0"},
    {"find", "SELECT name AS title FROM finds WHERE id = ? AND is_deleted = 0"},
    {"task", "SELECT text AS title FROM tasks WHERE id = ? AND is_deleted = 0"},
    {"event", "SELECT title AS title FROM google_calendar_events WHERE id = ?"},
    {"digest", "SELECT headline AS title FROM digests WHERE id = ?"},
}};

}  // namespace

std::optional<std::string> live_title(database::Connection& connection, std::string_view content_type,
                                      const std::string& content_id) {
  for (const auto& source : kTitleSources) {
    if (source.type != content_type) continue;
    return database::unless_schema_missing<std::optional<std::string>>(std::nullopt, [&]() -> std::optional<std::string> {
      const auto row = connection.query_one(source.sql, {content_id});
      if (!row) return std::nullopt;
      auto title = row->text("title");
      if (!title || title->empty()) return std::nullopt;
      return title;
    });
  }
  return std::nullopt;
}

std::optional<std::string> readable_title(database::Connection& connection, const ConnectionPermissions& permissions,
                                          std::string_view content_type, const std::string& content_id) {
  if (!permissions.can_read(content_type)) return std::nullopt;
  return live_title(connection, content_type, content_id);
}

}  // namespace zoral::mcp
