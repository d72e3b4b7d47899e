// The item tables behind the entity types that folders hold and tags label, for the services
// that write an item's folder or tags. Reads those tables only.
#pragma once

#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::services::content {

// "notes", "reads" or "finds"; throws std::invalid_argument for any other entity type. The only
// source of the table names that folder and tag SQL is built from.
std::string_view item_table(std::string_view entity_type);

// True when the item's row exists and is soft-deleted: such items are not pushed.
bool is_soft_deleted_item(database::Connection& connection, std::string_view entity_type, const std::string& item_id);

// Pushes the item as an upsert unless it is soft-deleted.
void push_item_unless_deleted(database::Connection& connection, std::string_view entity_type,
                              const std::string& item_id);

}  // namespace zoral::services::content
