// A task list as it travels between devices: blob, row, deletion.
#pragma once

#include <string>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_task_list(database::Connection& connection, const database::Row& row);
// Upserts the list in place (reviving a soft-deleted one).
void deserialize_task_list(database::Connection& connection, const std::string& id, const Blob& blob);
// Its tasks become standalone tasks first, each keeping its updated_at (every device that applies
// the deletion does the same, so it is no edit of theirs); a missing id changes nothing.
void delete_task_list(database::Connection& connection, const std::string& id);
// Whether list `id` is one this device holds as deleted; a null or unknown id is not.
bool task_list_deleted_here(database::Connection& connection, const database::Value& id);

}  // namespace zoral::sync::items
