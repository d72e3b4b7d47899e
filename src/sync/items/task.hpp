// A task as it travels between devices, its subtasks inside it: blob, rows, deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_task(database::Connection& connection, const database::Row& row);
// Upserts the task in place (reviving a soft-deleted one); its subtasks become exactly the blob's.
void deserialize_task(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_task(database::Connection& connection, const std::string& id);

}  // namespace zoral::sync::items
