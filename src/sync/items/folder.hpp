// A folder as it travels between devices: blob, row, deletion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_folder(database::Connection& connection, const database::Row& row);
// Upserts the folder in place.
void deserialize_folder(database::Connection& connection, const std::string& id, const Blob& blob);
// Items of the folder's own kind move to the top level first, each keeping its updated_at (every
// device that applies the deletion does the same, so it is no edit of theirs); a missing id
// changes nothing.
void delete_folder(database::Connection& connection, const std::string& id);

// The folder an incoming item names, as this device files it: none when this device deleted the
// folder or applied its deletion, as that left every item it held at the top level; whichever of
// the two a device meets first, the item ends at the top level on every device. A folder that has
// not arrived yet is kept. Folders are deleted outright, so the deletion is known from device
// sync's own records.
database::Value folder_unless_deleted_here(database::Connection& connection, database::Value folder_id);

// The parts of a filed item (a note, read or find) that a write may state: its folder
// (TypeFormat::parts_of_column).
std::vector<std::string_view> filed_item_parts_of_column(std::string_view column);

}  // namespace zoral::sync::items
