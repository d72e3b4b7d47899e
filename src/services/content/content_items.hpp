// The item tables behind the entity types that folders hold and tags label, for the services
// that write an item's folder or tags; what a deleted item links, dropped; and the live rows and
// counts of any content type, read through the facts of its type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "models/content_types.hpp"

namespace zoral::services::content {

// "notes", "reads" or "finds"; throws std::invalid_argument for any other entity type. The only
// source of the table names that folder and tag SQL is built from.
std::string_view item_table(std::string_view entity_type);

// True when the item's row exists and is soft-deleted: such items are not pushed.
bool is_soft_deleted_item(database::Connection& connection, std::string_view entity_type, const std::string& item_id);

// Pushes the item as an upsert unless it is soft-deleted.
void push_item_unless_deleted(database::Connection& connection, std::string_view entity_type,
                              const std::string& item_id);

// Removes what the deleted item of `type` (a note, read, find or task) links: its tag links and a
// note's mentions, on the device that deletes it and on every device that applies the deletion.
// A deletion travels without a blob, so what a deleted item still linked could not be the same on
// every device (a tag put on it elsewhere just before arrives after the deletion here), and the
// tags' use counts would differ with it. A later upsert that brings the item back brings its links.
void drop_links_of_deleted_item(database::Connection& connection, const models::ContentType& type,
                                const std::string& item_id);

// The item's whole row with its folder's name as folder_name (null without a folder), deleted or
// not; nothing when no row has the id. Throws std::invalid_argument as item_table does.
std::optional<database::Row> get_item_with_folder_name(database::Connection& connection, std::string_view entity_type,
                                                       const std::string& item_id);

// `columns` of the live item of `type` with the id; nothing when there is none (a soft-deleted
// row is none). `columns` is the caller's fixed SQL, never outside text. A table this store lacks
// throws as SQLite does.
std::optional<database::Row> find_live_row(database::Connection& connection, const models::ContentType& type,
                                           std::string_view columns, const std::string& item_id);

// The number of live items of `type`; a table this store lacks throws as SQLite does.
std::int64_t count_live_items(database::Connection& connection, const models::ContentType& type);

}  // namespace zoral::services::content
