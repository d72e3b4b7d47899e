// The live-item condition over the content tables that the graph links to.
#include "kg/live_items.hpp"

#include <fmt/format.h>

#include <array>

namespace zoral::kg {
namespace {

struct TitleColumn {
  std::string_view content_type;
  std::string_view table;
  std::string_view column;
};

constexpr std::array<TitleColumn, 6> kTitleColumns = {{{"note", "notes", "title"},
                                                       {"read", "reads", "title"},
                                                       {"find", "finds", "name"},
                                                       {"task", "tasks", "text"},
                                                       {"event", "google_calendar_events", "title"},
                                                       {"digest", "digests", "headline"}}};

}  // namespace

std::string live_item_condition(std::string_view type_column, std::string_view id_column) {
  return fmt::format(
      "CASE {0}"
      " WHEN 'note' THEN EXISTS (SELECT 1 FROM notes WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'read' THEN EXISTS (SELECT 1 FROM reads WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'find' THEN EXISTS (SELECT 1 FROM finds WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'task' THEN EXISTS (SELECT 1 FROM tasks WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'event' THEN EXISTS (SELECT 1 FROM google_calendar_events WHERE id = {1})"
      " WHEN 'digest' THEN EXISTS (SELECT 1 FROM digests WHERE id = {1})"
      " WHEN 'person_note' THEN EXISTS (SELECT 1 FROM people WHERE id = {1} AND is_deleted = 0)"
      " WHEN 'person' THEN EXISTS (SELECT 1 FROM people WHERE id = {1} AND is_deleted = 0)"
      " ELSE 1 END",
      type_column, id_column);
}

std::string item_title_sql(std::string_view type_column, std::string_view id_column) {
  std::string sql = fmt::format("CASE {}", type_column);
  for (const auto& source : kTitleColumns)
    sql += fmt::format(" WHEN '{}' THEN (SELECT {} FROM {} WHERE id = {})", source.content_type, source.column,
                       source.table, id_column);
  return sql + " END";
}

std::optional<std::string> live_item_title(database::Connection& connection, std::string_view content_type,
                                           const std::string& content_id) {
  static const std::string sql = fmt::format("SELECT {} AS title WHERE {}", item_title_sql("?2", "?1"),
                                             live_item_condition("?2", "?1"));
  const auto row = connection.query_one(sql, {content_id, std::string(content_type)});
  if (!row) return std::nullopt;
  auto title = row->text("title");
  if (!title || title->empty()) return std::nullopt;
  return title;
}

}  // namespace zoral::kg
