// Entity type to item table, the soft-delete check before an item is pushed, what a deleted item
// links, and the live rows and counts of any content type.
#include "services/content/content_items.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "sync/outbox.hpp"

namespace zoral::services::content {

// Acts as the allow-list for SQL built by concatenation: the text returned comes from the content
// type's own table member, never from the argument, and an unknown name throws before a statement
// exists.
std::string_view item_table(std::string_view entity_type) {
  for (const models::ContentType* type : models::foldered_content_types())
    if (type->name == entity_type) return type->table;
  throw std::invalid_argument("Unknown entity type: " + std::string(entity_type));
}

// A missing row gives false, and a null flag counts as 0, so false alone does not prove that the
// item exists.
bool is_soft_deleted_item(database::Connection& connection, std::string_view entity_type, const std::string& item_id) {
  const auto row = connection.query_one(
      "SELECT is_deleted FROM " + std::string(item_table(entity_type)) + " WHERE id = ?", {item_id});
  return row && (*row)["is_deleted"].as_optional_int().value_or(0) != 0;
}

void push_item_unless_deleted(database::Connection& connection, std::string_view entity_type,
                              const std::string& item_id) {
  if (!is_soft_deleted_item(connection, entity_type, item_id)) sync::push_change(connection, item_id, entity_type, sync::OP_UPSERT);
}

// Opens no transaction, so a caller that wants the links dropped together with the deletion has to
// hold one around both.
void drop_links_of_deleted_item(database::Connection& connection, const models::ContentType& type,
                                const std::string& item_id) {
  connection.execute("DELETE FROM entity_tags WHERE entity_type = ? AND entity_id = ?", {std::string(type.name), item_id});
  // Compares addresses, not names: the caller must pass the shared note object itself, since a
  // copy of it would skip the mentions.
  if (&type == &models::content_types::note)
    connection.execute("DELETE FROM note_people WHERE note_id = ?", {item_id});
}

// The left join keeps an item whose folder_id is null or matches no folder; an inner join would
// lose it.
std::optional<database::Row> get_item_with_folder_name(database::Connection& connection, std::string_view entity_type,
                                                       const std::string& item_id) {
  return connection.query_one(fmt::format("SELECT i.*, f.name AS folder_name FROM {} AS i"
                                          " LEFT JOIN folders AS f ON f.id = i.folder_id WHERE i.id = ?",
                                          item_table(entity_type)),
                              {item_id});
}

// For a type with soft deletion the text becomes, for example, "SELECT id FROM notes WHERE id = ?
// AND is_deleted = 0". For other types the last condition is left out, and a row counts as live by
// existing.
std::optional<database::Row> find_live_row(database::Connection& connection, const models::ContentType& type,
                                           std::string_view columns, const std::string& item_id) {
  return connection.query_one(fmt::format("SELECT {} FROM {} WHERE id = ?{}", columns, type.table,
                                          type.soft_delete ? " AND is_deleted = 0" : ""),
                              {item_id});
}

std::int64_t count_live_items(database::Connection& connection, const models::ContentType& type) {
  const auto row = connection.query_one(
      fmt::format("SELECT COUNT(*) AS n FROM {}{}", type.table, type.soft_delete ? " WHERE is_deleted = 0" : ""));
  // COUNT(*) without grouping gives one row even for an empty table, so the row is read without a
  // check.
  return (*row)["n"].as_int();
}

}  // namespace zoral::services::content
