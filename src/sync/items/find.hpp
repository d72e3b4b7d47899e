// A saved tool or link ("find") as it travels between devices: blob, row with tags and full-text
// entry, deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_find(database::Connection& connection, const database::Row& row);
// Upserts the find in place (reviving a soft-deleted one).
void deserialize_find(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_find(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
