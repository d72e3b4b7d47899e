// Entity type to item table, and the soft-delete check before an item is pushed.
// Reads notes, reads and finds; writes nothing.
#include "services/content/content_items.hpp"

#include <stdexcept>

#include "models/content_types.hpp"
#include "sync/outbox.hpp"

namespace zoral::services::content {

std::string_view item_table(std::string_view entity_type) {
  for (const models::ContentType* type : models::foldered_content_types())
    if (type->name == entity_type) return type->table;
  throw std::invalid_argument("Unknown entity type: " + std::string(entity_type));
}

bool is_soft_deleted_item(database::Connection& connection, std::string_view entity_type, const std::string& item_id) {
  const auto row = connection.query_one(
      "SELECT is_deleted FROM " + std::string(item_table(entity_type)) + " WHERE id = ?", {item_id});
  return row && (*row)["is_deleted"].as_optional_int().value_or(0) != 0;
}

void push_item_unless_deleted(database::Connection& connection, std::string_view entity_type,
                              const std::string& item_id) {
  if (!is_soft_deleted_item(connection, entity_type, item_id)) sync::push_change(connection, item_id, entity_type, sync::OP_UPSERT);
}

}  // namespace zoral::services::content
