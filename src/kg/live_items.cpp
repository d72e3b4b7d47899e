// The live-item condition over the content tables that the graph links to.
#include "kg/live_items.hpp"

#include <fmt/format.h>

#include <array>

#include "models/content_types.hpp"

namespace zoral::kg {
namespace {

namespace types = models::content_types;

// The types the graph links to, by the names it links them under: a person's note is its
// person's row.
struct LinkedType {
  std::string_view name;
  // Points at the shared constant itself, since item_title_sql recognises people by comparing this
  // address.
  const models::ContentType* type;
};
// Both SQL builders walk this table, so a type added here gains its live check and its title
// together. The names are spliced into quoted SQL literals and must hold no quote.
constexpr std::array<LinkedType, 8> kLinkedTypes = {{{types::note.name, &types::note},
                                                     {types::read.name, &types::read},
                                                     {types::find.name, &types::find},
                                                     {types::task.name, &types::task},
                                                     {types::event.name, &types::event},
                                                     {types::digest.name, &types::digest},
                                                     {"person_note", &types::person},
                                                     {types::person.name, &types::person}}};

}  // namespace

// Each WHEN is an EXISTS on that type's table, with the is_deleted test only where the type has
// soft deletion. The id column goes inside that subquery, so a bare name that the content table
// also has would bind to the inner table; qualify it, as in ce.content_id.
std::string live_item_condition(std::string_view type_column, std::string_view id_column) {
  std::string sql = fmt::format("CASE {}", type_column);
  for (const auto& linked : kLinkedTypes)
    sql += fmt::format(" WHEN '{}' THEN EXISTS (SELECT 1 FROM {} WHERE id = {}{})", linked.name, linked.type->table,
                       id_column, linked.type->soft_delete ? " AND is_deleted = 0" : "");
  return sql + " ELSE 1 END";
}

std::string item_title_sql(std::string_view type_column, std::string_view id_column) {
  std::string sql = fmt::format("CASE {}", type_column);
  for (const auto& linked : kLinkedTypes) {
    // Skips both person_note and person, which share this pointer; without a branch they fall to
    // the CASE's default, NULL.
    if (linked.type == &types::person) continue;  // a person's name is no item title
    sql += fmt::format(" WHEN '{}' THEN (SELECT {} FROM {} WHERE id = {})", linked.name, linked.type->title_column,
                       linked.type->table, id_column);
  }
  return sql + " END";
}

std::optional<std::string> live_item_title(database::Connection& connection, std::string_view content_type,
                                           const std::string& content_id) {
  // Numbered parameters let one bound value serve every branch: ?1 is the id, ?2 the type. The
  // text is built on the first call and then reused.
  static const std::string sql = fmt::format("SELECT {} AS title WHERE {}", item_title_sql("?2", "?1"),
                                             live_item_condition("?2", "?1"));
  const auto row = connection.query_one(sql, {content_id, std::string(content_type)});
  // No row means the item is not live. An unlisted type passes the condition but has a NULL title,
  // so it ends at the next check.
  if (!row) return std::nullopt;
  auto title = row->text("title");
  if (!title || title->empty()) return std::nullopt;
  return title;
}

}  // namespace zoral::kg
