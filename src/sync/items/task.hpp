// A task as it travels between devices, its subtasks inside it: blob, rows, deletion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_task(database::Connection& connection, const database::Row& row);
// Upserts the task in place (reviving a soft-deleted one); its subtasks become exactly the blob's.
void deserialize_task(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_task(database::Connection& connection, const std::string& id);
// The blob members made by a column a task write may state: its completion's, is_completed (the
// status) and completed_at. Raises std::invalid_argument for any other column.
std::vector<std::string_view> task_parts_of_column(std::string_view column);

}  // namespace zoral::sync::items
