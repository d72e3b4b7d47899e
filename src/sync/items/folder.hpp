// A folder as it travels between devices: blob, row, deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_folder(database::Connection& connection, const database::Row& row);
// Upserts the folder in place.
void deserialize_folder(database::Connection& connection, const std::string& id, const Blob& blob);
// Items of the folder's own kind move to the top level first; a missing id changes nothing.
void delete_folder(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
