// A calendar event as it travels between devices: blob, update of an event this device has,
// deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_event(database::Connection& connection, const database::Row& row);
// Updates an event this device's calendar sync already has; any other is skipped.
void deserialize_event(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_event(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
