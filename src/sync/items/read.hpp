// A saved article ("read") as it travels between devices: blob, row with tags and full-text
// entry, deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_read(database::Connection& connection, const database::Row& row);
// Upserts the read in place (reviving a soft-deleted one).
void deserialize_read(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_read(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
