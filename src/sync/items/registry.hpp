// The formats of the synced content types in one list: per type its serializer, deserializer and
// deleter, each written in the type's own file here. What a type is (its table, its place in the
// sync order, its snapshot key) is read from models/content_types.hpp. Pure data; no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/content_types.hpp"
#include "sync/items/blob.hpp"

namespace zoral::sync::items {

struct TypeFormat {
  const models::ContentType* type;
  // The blob of one row (the whole row, columns by name); the extras (tags, mentions, subtasks...)
  // read through the same connection. nullptr for settings, whose one item holds the whole table
  // (serialize_settings). Raises on a database error.
  Blob (*serialize)(database::Connection&, const database::Row&);
  // Upserts row `id` from the item's blob (whose own content_id is not read).
  void (*deserialize)(database::Connection&, const std::string& id, const Blob&);
  // Deletes the item; a missing id changes nothing.
  void (*remove)(database::Connection&, const std::string&);
  // The blob members that a column of the row makes, for each column a write of this type may
  // state (sync/outbox.hpp); raises std::invalid_argument for any other. nullptr: none may be.
  std::vector<std::string_view> (*parts_of_column)(std::string_view column) = nullptr;
};

// The format of the synced type of this name; nullptr for a type that does not travel.
const TypeFormat* type_format(std::string_view content_type);

// Every synced type's format, in sync order (each type after the types its items name).
const std::vector<TypeFormat>& type_formats_in_sync_order();

}  // namespace zoral::sync::items
