// A tag as it travels between devices: blob, row, deletion. A tag is its name: when another
// local tag holds the incoming name, the smaller id of the two stays on every device, the
// other's links move to it, and the changes travel (also inside the applying scope).
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_tag(database::Connection& connection, const database::Row& row);
void deserialize_tag(database::Connection& connection, const Blob& blob);
// Its links go with it (ON DELETE CASCADE); a missing id changes nothing.
void delete_tag(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
