// The task-lists service: lists with their counts, colours handed out in turn, the user's order,
// and moving tasks between lists. Every write runs in one transaction, commits before it returns,
// then hands the change to the push buffer. Owns the SQL of task_lists and of tasks.list_id.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/content/task_list.hpp"

namespace zoral::services::content {

using models::content::TaskListWithCount;

// The accent colour at position (number of live lists) modulo the number of colours.
std::string_view get_next_color(database::Connection& connection);

// Live lists by sort_order, then created_at; counts cover live, current tasks.
std::vector<TaskListWithCount> list_task_lists(database::Connection& connection);
std::optional<TaskListWithCount> get_task_list(database::Connection& connection, const std::string& list_id);

// Placed after the last live list; coloured in turn unless a colour is given.
TaskListWithCount create_task_list(database::Connection& connection, const models::content::TaskListCreate& list);
// Nothing when no live list has the id; an update without any sent field writes and pushes nothing.
std::optional<TaskListWithCount> update_task_list(database::Connection& connection, const std::string& list_id,
                                                  const models::content::TaskListUpdate& update);
// Detaches every task of the list (deleted ones too), then soft-deletes the list. The detached
// tasks are not pushed: a device applying the list's deletion detaches its own tasks the same way.
bool delete_task_list(database::Connection& connection, const std::string& list_id);
// Position i of `list_ids` gets sort_order i; ids of no live list change nothing and are not
// pushed (an upsert of a deleted list would bring it back on the other devices). Answers all
// live lists in their new order.
std::vector<TaskListWithCount> reorder_task_lists(database::Connection& connection,
                                                  const std::vector<std::string>& list_ids);
// Puts a live task into a live list, or makes it standalone (nothing). False, writing nothing,
// when the list or the task is not live.
bool move_task_to_list(database::Connection& connection, const std::string& task_id,
                       const std::optional<std::string>& list_id);

}  // namespace zoral::services::content
