// The settings item as it travels between devices: the whole settings table but the
// device-local keys, under the one content id "user-settings".
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

// The whole settings table but the device-local keys.
Blob serialize_settings(database::Connection& connection);
// Writes each preference by key (device-local keys and values that are not JSON text skipped).
void deserialize_settings(database::Connection& connection, const std::string& id, const Blob& blob);
// The settings item is never deleted: every device keeps its own settings table.
void delete_settings(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
