// The tasks service: tasks, their subtasks and their history on an open connection. Every write
// runs in one transaction that also hands the task to the push buffer, and commits before it returns.
// Owns the SQL of the tables tasks, subtasks and task_history and of the task views.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/content/task.hpp"

namespace zoral::services::content {

using models::content::Subtask;
using models::content::Task;

// Filters of list_tasks; absent ones do not filter, and an empty type counts as absent.
struct TaskQuery {
  std::optional<std::string> date{};  // YYYY-MM-DD due day
  std::optional<bool> completed{};
  std::optional<std::string> type{};
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// Live, current tasks: open ones first, dated before undated, by due day and time.
std::vector<Task> list_tasks(database::Connection& connection, const TaskQuery& query = {});
std::vector<Task> get_active_tasks(database::Connection& connection, std::int64_t limit = 50);
std::vector<Task> get_overdue_tasks(database::Connection& connection);
// Filters of find_current_tasks. status: "open", "completed", "overdue" (open and due before
// `today`), anything else for all; topic: text the task's text or description contains (empty:
// any); the due bounds include their day.
struct TaskFilter {
  std::string status;
  std::string topic;
  std::optional<std::string> due_before{};
  std::optional<std::string> due_after{};
  std::int64_t limit = 20;
  std::string today;  // YYYY-MM-DD
};

// Live, current tasks passing the filter, at most its limit: rows of the task's columns with
// list_name, subtask_count and subtask_done; open ones first, dated before undated, by due day
// and time.
std::vector<database::Row> find_current_tasks(database::Connection& connection, const TaskFilter& filter);
// The number of live, current tasks.
std::int64_t count_current_tasks(database::Connection& connection);

// The live task with the id, current or not.
std::optional<Task> get_task(database::Connection& connection, const std::string& task_id);

// `source` labels tasks made by other programs (nothing for the routes and note follow-ups);
// `id` is the caller's id for the task (nothing: a new 21-character id). The list and the note
// are not looked up.
Task create_task(database::Connection& connection, const models::content::TaskCreate& task,
                 const std::optional<std::string>& source = std::nullopt,
                 const std::optional<std::string>& id = std::nullopt);

// Each answers the task as stored, or nothing when no live task has the id. An update without
// any sent field writes and pushes nothing.
std::optional<Task> update_task(database::Connection& connection, const std::string& task_id,
                                const models::content::TaskUpdate& update);
std::optional<Task> complete_task(database::Connection& connection, const std::string& task_id);
// Also records a "reopened" event, whether or not the task was complete.
std::optional<Task> uncomplete_task(database::Connection& connection, const std::string& task_id);
// Moves the due day (earlier days too) and records a "postponed" event.
std::optional<Task> postpone_task(database::Connection& connection, const std::string& task_id,
                                  const models::content::TaskPostpone& postpone);
// Completes the task and, when `complete_all`, its open subtasks, all with one completion time.
std::optional<Task> complete_task_with_subtasks(database::Connection& connection, const std::string& task_id,
                                                bool complete_all = true);
// Soft delete; subtasks and history stay. False when no live task has the id.
bool delete_task(database::Connection& connection, const std::string& task_id);

std::optional<models::content::TaskWithSubtasks> get_task_with_subtasks(database::Connection& connection,
                                                                        const std::string& task_id);

// The subtask operations address a subtask through its task: one that belongs to another task
// is treated as missing. Only listing, creating and reordering need the task to be live; a write
// under a deleted task is stored but never pushed, so peers do not bring the task back.

// The task's subtasks by sort_order, then id; nothing when no live task has the id.
std::optional<std::vector<Subtask>> list_subtasks(database::Connection& connection, const std::string& task_id);
std::optional<Subtask> get_subtask(database::Connection& connection, const std::string& task_id,
                                   const std::string& subtask_id);
// Appended after the task's last subtask; inherits the task's due day (never its time).
std::optional<Subtask> create_subtask(database::Connection& connection, const std::string& task_id,
                                      const models::content::SubtaskCreate& subtask);
std::optional<Subtask> update_subtask(database::Connection& connection, const std::string& task_id,
                                      const std::string& subtask_id, const models::content::SubtaskUpdate& update);
std::optional<Subtask> complete_subtask(database::Connection& connection, const std::string& task_id,
                                        const std::string& subtask_id);
std::optional<Subtask> uncomplete_subtask(database::Connection& connection, const std::string& task_id,
                                          const std::string& subtask_id);
bool delete_subtask(database::Connection& connection, const std::string& task_id, const std::string& subtask_id);
// Position i of `subtask_ids` gets sort_order i; ids of other tasks' subtasks change nothing and
// subtasks left out keep theirs. Nothing when no live task has the id.
std::optional<std::vector<Subtask>> reorder_subtasks(database::Connection& connection, const std::string& task_id,
                                                     const std::vector<std::string>& subtask_ids);

}  // namespace zoral::services::content
