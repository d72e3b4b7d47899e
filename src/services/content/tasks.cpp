// Tasks, subtasks and task history: queries, writes in one transaction each, pushes queued inside it.
// Touches only the tables tasks, subtasks and task_history and the views over tasks, and a deleted
// task's tag links (drop_links_of_deleted_item).
#include "services/content/tasks.hpp"

#include <algorithm>
#include <array>

#include "database/like.hpp"
#include "database/partial_update.hpp"
#include "models/base.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Params;
using database::Transaction;

// Stores tasks with their subtasks and history, and answers filtered views of them. Writes to an
// existing task go mostly through write_live_task, which loads the live task, runs the caller's
// SQL, queues the push and reads the result back; edits of one subtask go through write_subtask in
// the same way. A subtask has no push of its own: a change to it is announced as an upsert of its
// task. Functions return before the commit when the target is missing, so the empty answer comes
// with nothing queued. Listings and counts take only current tasks, while look-ups by id take a
// live task whether current or not.
constexpr std::string_view kTaskType = models::content_types::task.name;

// Runs the query and turns its rows into records of the requested type; the SQL must therefore
// select the columns that type reads.
template <class Record>
std::vector<Record> read_all(Connection& connection, std::string_view sql, const Params& params) {
  return models::records_from<Record>(connection.query(sql, params));
}

// What a completion or a reopening sets. It says what the user wants of the task now also where
// the task held that already (completed again; reopened here before another device's completion
// arrived), so these travel as stated (sync::StatedColumns) and win over an earlier completion.
constexpr std::array<std::string_view, 2> kCompletionColumns = {"is_completed", "completed_at"};

// Queues an upsert on the caller's connection, so it belongs inside the caller's open transaction.
// The task must be live, which callers establish first. Without `stated`, no column is marked as
// deliberately set.
void push_task(Connection& connection, const std::string& task_id, sync::StatedColumns stated = {}) {
  sync::push_change(connection, task_id, kTaskType, sync::OP_UPSERT, stated);
}

// A subtask write names its task; a deleted task is never pushed as an upsert, which would
// bring it back on the other devices.
void push_task_if_live(Connection& connection, const std::string& task_id) {
  // get_task finds live tasks only. Under a deleted task the subtask write still commits, just
  // without a push.
  if (get_task(connection, task_id)) push_task(connection, task_id);
}

// Runs `write` on the live task and queues its push (with the columns it `stated`) inside one
// transaction, commits, answers the stored task.
template <class Write>
std::optional<Task> write_live_task(Connection& connection, const std::string& task_id, Write write,
                                    sync::StatedColumns stated = {}) {
  // Opened before the task is read, so that the check, the write and the queued push form one
  // unit.
  Transaction transaction(connection);
  auto task = get_task(connection, task_id);
  if (!task) return std::nullopt;
  // The callback gets the task as it was before the change; postpone_task takes the old due day
  // from it.
  write(*task);
  push_task(connection, task_id, stated);
  transaction.commit();
  // Read again because `task` still holds the values from before the write.
  return get_task(connection, task_id);
}

// Overwrites an earlier completion time when the task was already complete. It neither checks for
// a live task nor pushes; both are left to write_live_task around it.
void mark_task_completed(Connection& connection, const std::string& task_id, const std::string& completed_at) {
  connection.execute("UPDATE tasks SET is_completed = 1, completed_at = ? WHERE id = ?", {completed_at, task_id});
}

// Dates and reason left out are stored as NULL, as for a "reopened" event. It opens no
// transaction, so the event is kept or dropped together with the task change it describes.
void append_history(Connection& connection, const std::string& task_id, std::string_view action,
                    const std::optional<std::string>& from_date = std::nullopt,
                    const std::optional<std::string>& to_date = std::nullopt,
                    const std::optional<std::string>& reason = std::nullopt) {
  connection.execute("INSERT INTO task_history (task_id, action, from_date, to_date, reason) VALUES (?, ?, ?, ?, ?)",
                     {task_id, action, from_date, to_date, reason});
}

// Completion is not among these columns: it has its own functions, which also mark the columns as
// stated. A due day changed through here adds no history event, unlike postpone_task.
std::vector<database::ColumnWrite> task_column_writes(const models::content::TaskUpdate& update) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_sent(writes, "text", update.text);
  add_if_sent(writes, "description", update.description);
  add_if_sent(writes, "due_date", update.due_date);
  add_if_sent(writes, "due_time", update.due_time);
  add_if_sent(writes, "is_all_day", update.is_all_day);
  add_if_sent(writes, "priority", update.priority);
  add_if_sent(writes, "list_id", update.list_id);
  return writes;
}

// The overload for subtasks; here too completion is left out and comes from completion_writes.
std::vector<database::ColumnWrite> task_column_writes(const models::content::SubtaskUpdate& update) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_sent(writes, "text", update.text);
  add_if_sent(writes, "due_date", update.due_date);
  add_if_sent(writes, "due_time", update.due_time);
  add_if_sent(writes, "sort_order", update.sort_order);
  return writes;
}

// Both columns are set together, so a reopened subtask does not keep its old completion time:
// false gives is_completed = 0 and a NULL completed_at.
std::vector<database::ColumnWrite> completion_writes(bool completed) {
  return {{"is_completed", completed},
          {"completed_at", completed ? database::Value(utils::now_iso()) : database::Value()}};
}

// Writes to one subtask of the task in one transaction; without writes, only reads it back.
std::optional<Subtask> write_subtask(Connection& connection, const std::string& task_id, const std::string& subtask_id,
                                     const std::vector<database::ColumnWrite>& writes) {
  if (writes.empty()) return get_subtask(connection, task_id, subtask_id);
  Transaction transaction(connection);
  // update_columns is given only the subtask's id, so this look-up is what ties the subtask to the
  // task named by the caller.
  if (!get_subtask(connection, task_id, subtask_id)) return std::nullopt;
  update_columns(connection, "subtasks", writes, subtask_id);
  push_task_if_live(connection, task_id);
  transaction.commit();
  return get_subtask(connection, task_id, subtask_id);
}

// Does not look at the task itself, so a caller that needs a live one checks first. The id settles
// equal sort_order values and keeps the order repeatable.
std::vector<Subtask> subtasks_of(Connection& connection, const std::string& task_id) {
  return read_all<Subtask>(connection, "SELECT * FROM subtasks WHERE task_id = ? ORDER BY sort_order, id", {task_id});
}

}  // namespace

// Each filter adds its placeholder and its parameter in the same step. Parameters are bound by
// position, so a new filter must keep the two in step and come before the limit and offset.
std::vector<Task> list_tasks(Connection& connection, const TaskQuery& query) {
  std::string sql = "SELECT * FROM tasks WHERE is_deleted = 0 AND is_current = 1";
  Params params;
  if (query.date) {
    sql += " AND due_date = ?";
    params.emplace_back(*query.date);
  }
  if (query.completed) {
    sql += " AND is_completed = ?";
    params.emplace_back(*query.completed);
  }
  // An empty type is skipped rather than compared, as it would otherwise match only tasks whose
  // type is empty.
  if (query.type && !query.type->empty()) {
    sql += " AND type = ?";
    params.emplace_back(*query.type);
  }
  // Both leading terms are 0 or 1, so 0 sorts first: open before completed, then dated before
  // undated.
  sql += " ORDER BY is_completed, due_date IS NULL, due_date, due_time LIMIT ? OFFSET ?";
  params.emplace_back(query.limit);
  params.emplace_back(query.offset);
  return read_all<Task>(connection, sql, params);
}

// Which tasks count as active, and in what order, is settled by the view; only the limit is added
// here.
std::vector<Task> get_active_tasks(Connection& connection, std::int64_t limit) {
  return read_all<Task>(connection, "SELECT * FROM active_tasks LIMIT ?", {limit});
}

std::vector<Task> get_overdue_tasks(Connection& connection) {
  return read_all<Task>(connection, "SELECT * FROM overdue_tasks", {});
}

// The shared test for a live task: unknown and soft-deleted ids both give nothing. It does not ask
// for is_current, so a task missing from the listings can still be read and changed by id.
std::optional<Task> get_task(Connection& connection, const std::string& task_id) {
  auto row = connection.query_one("SELECT * FROM tasks WHERE id = ? AND is_deleted = 0", {task_id});
  if (!row) return std::nullopt;
  return Task::from_row(*row);
}

Task create_task(Connection& connection, const models::content::TaskCreate& task,
                 const std::optional<std::string>& source, const std::optional<std::string>& given_id) {
  // The given id is used as it is.
  const std::string id = given_id.value_or(utils::new_id());
  Transaction transaction(connection);
  connection.execute(
      "INSERT INTO tasks (id, text, description, note_id, due_date, due_time, is_all_day, priority, list_id, source,"
      " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, task.text, task.description, task.note_id, task.due_date, task.due_time, task.is_all_day, task.priority,
       task.list_id, source, utils::now_iso()});
  push_task(connection, id);
  transaction.commit();
  return *get_task(connection, id);
}

// Without sent fields the task is only read back, so no transaction is opened and other devices
// hear nothing.
std::optional<Task> update_task(Connection& connection, const std::string& task_id,
                                const models::content::TaskUpdate& update) {
  const auto writes = task_column_writes(update);
  if (writes.empty()) return get_task(connection, task_id);
  return write_live_task(connection, task_id,
                         [&](const Task&) { update_columns(connection, "tasks", writes, task_id); });
}

// Completing a completed task again is a real write: it gets a new time and is pushed with both
// completion columns stated.
std::optional<Task> complete_task(Connection& connection, const std::string& task_id) {
  return write_live_task(
      connection, task_id, [&](const Task&) { mark_task_completed(connection, task_id, utils::now_iso()); },
      kCompletionColumns);
}

std::optional<Task> uncomplete_task(Connection& connection, const std::string& task_id) {
  return write_live_task(
      connection, task_id,
      [&](const Task&) {
        // The time is cleared with the flag so that an open task carries no completion time.
        connection.execute("UPDATE tasks SET is_completed = 0, completed_at = NULL WHERE id = ?", {task_id});
        append_history(connection, task_id, "reopened");
      },
      kCompletionColumns);
}

std::optional<Task> postpone_task(Connection& connection, const std::string& task_id,
                                  const models::content::TaskPostpone& postpone) {
  return write_live_task(connection, task_id, [&](const Task& before) {
    connection.execute("UPDATE tasks SET due_date = ? WHERE id = ?", {postpone.new_date, task_id});
    // `before` was loaded ahead of the update, so the event keeps both days: a task moved from
    // 2024-03-01 to 2024-03-05 is logged with exactly those two. A task without a due day is
    // logged with an empty from_date.
    append_history(connection, task_id, "postponed", before.due_date, postpone.new_date, postpone.reason);
  });
}

std::optional<Task> complete_task_with_subtasks(Connection& connection, const std::string& task_id, bool complete_all) {
  return write_live_task(
      connection, task_id,
      [&](const Task&) {
        // Taken once so that the task and the subtasks closed with it share the same time.
        const std::string now = utils::now_iso();
        // Only open subtasks are touched; those finished earlier keep their own completion time.
        // When `complete_all` is false, open subtasks stay open under the completed task.
        if (complete_all)
          connection.execute(
              "UPDATE subtasks SET is_completed = 1, completed_at = ? WHERE task_id = ? AND is_completed = 0",
              {now, task_id});
        mark_task_completed(connection, task_id, now);
      },
      kCompletionColumns);
}

bool delete_task(Connection& connection, const std::string& task_id) {
  Transaction transaction(connection);
  // The is_deleted test makes a second delete change 0 rows, so it answers false, keeps the first
  // deletion time and queues nothing.
  const int changed = connection.execute(
      "UPDATE tasks SET is_deleted = 1, deleted_at = ? WHERE id = ? AND is_deleted = 0", {utils::now_iso(), task_id});
  if (changed == 0) return false;
  // Runs in the same transaction, so the tag links go only if the deletion itself is committed.
  drop_links_of_deleted_item(connection, models::content_types::task, task_id);
  sync::push_change(connection, task_id, kTaskType, sync::OP_DELETE);
  transaction.commit();
  return true;
}

// Loads the task and its subtasks, then derives the counts and the overdue flag from the loaded
// subtasks, so the figures match the list returned with them.
std::optional<models::content::TaskWithSubtasks> get_task_with_subtasks(Connection& connection,
                                                                        const std::string& task_id) {
  auto task = get_task(connection, task_id);
  if (!task) return std::nullopt;
  models::content::TaskWithSubtasks details{std::move(*task), subtasks_of(connection, task_id)};
  const std::string today = utils::today_date();
  details.subtask_count = static_cast<std::int64_t>(details.subtasks.size());
  details.completed_subtask_count =
      std::count_if(details.subtasks.begin(), details.subtasks.end(), [](const Subtask& s) { return s.is_completed; });
  // Year-month-day dates compare correctly as text: "2024-05-09" is before "2024-05-10". A subtask
  // due today is not overdue, nor is one that is completed or has no due day.
  details.has_overdue_subtasks = std::any_of(details.subtasks.begin(), details.subtasks.end(), [&](const Subtask& s) {
    return !s.is_completed && s.due_date && *s.due_date < today;
  });
  return details;
}

// Tells a missing task (nothing) from a live task without subtasks (an empty vector).
std::optional<std::vector<Subtask>> list_subtasks(Connection& connection, const std::string& task_id) {
  if (!get_task(connection, task_id)) return std::nullopt;
  return subtasks_of(connection, task_id);
}

// Matching both ids makes a subtask of another task look missing. The task itself is not checked,
// so subtasks of a deleted task are still found.
std::optional<Subtask> get_subtask(Connection& connection, const std::string& task_id, const std::string& subtask_id) {
  auto row = connection.query_one("SELECT * FROM subtasks WHERE id = ? AND task_id = ?", {subtask_id, task_id});
  if (!row) return std::nullopt;
  return Subtask::from_row(*row);
}

std::optional<Subtask> create_subtask(Connection& connection, const std::string& task_id,
                                      const models::content::SubtaskCreate& subtask) {
  const std::string id = utils::new_id();
  Transaction transaction(connection);
  // Loaded not only to check that it is live, but also because its due day is the fallback for the
  // new subtask.
  auto parent = get_task(connection, task_id);
  if (!parent) return std::nullopt;
  // The order is counted within this task only: after 0 and 3 comes 4, and the first subtask gets
  // 0. A due day sent by the caller wins over the task's.
  connection.execute(
      "INSERT INTO subtasks (id, task_id, text, due_date, due_time, sort_order)"
      " SELECT ?, ?, ?, ?, ?, COALESCE(MAX(sort_order) + 1, 0) FROM subtasks WHERE task_id = ?",
      {id, task_id, subtask.text, subtask.due_date ? subtask.due_date : parent->due_date, subtask.due_time, task_id});
  push_task(connection, task_id);
  transaction.commit();
  return get_subtask(connection, task_id, id);
}

std::optional<Subtask> update_subtask(Connection& connection, const std::string& task_id, const std::string& subtask_id,
                                      const models::content::SubtaskUpdate& update) {
  return write_subtask(connection, task_id, subtask_id, task_column_writes(update));
}

// Only the subtask changes; finishing the last open one does not complete the task.
std::optional<Subtask> complete_subtask(Connection& connection, const std::string& task_id,
                                        const std::string& subtask_id) {
  return write_subtask(connection, task_id, subtask_id, completion_writes(true));
}

std::optional<Subtask> uncomplete_subtask(Connection& connection, const std::string& task_id,
                                          const std::string& subtask_id) {
  return write_subtask(connection, task_id, subtask_id, completion_writes(false));
}

// The row is really removed, not marked as deleted, so a second call finds nothing and answers
// false. Other devices learn of it through the upsert of the task.
bool delete_subtask(Connection& connection, const std::string& task_id, const std::string& subtask_id) {
  Transaction transaction(connection);
  const int removed = connection.execute("DELETE FROM subtasks WHERE id = ? AND task_id = ?", {subtask_id, task_id});
  if (removed == 0) return false;
  push_task_if_live(connection, task_id);
  transaction.commit();
  return true;
}

std::optional<std::vector<Subtask>> reorder_subtasks(Connection& connection, const std::string& task_id,
                                                     const std::vector<std::string>& subtask_ids) {
  Transaction transaction(connection);
  if (!get_task(connection, task_id)) return std::nullopt;
  // With {b, a}, b gets 0 and a gets 1. An id listed twice ends at its later position, and a
  // subtask left out may share a number with a listed one, which the id then settles on reading.
  for (std::size_t position = 0; position < subtask_ids.size(); ++position)
    connection.execute("UPDATE subtasks SET sort_order = ? WHERE id = ? AND task_id = ?",
                       {static_cast<std::int64_t>(position), subtask_ids[position], task_id});
  // Queued once after the loop, since the task stands for all its subtasks; it happens even when
  // no id matched.
  push_task(connection, task_id);
  transaction.commit();
  return subtasks_of(connection, task_id);
}

// Builds the WHERE clause piece by piece. The parameters must follow the order of the placeholders
// in the final text: today, the topic twice, due_before, due_after and last the limit.
std::vector<database::Row> find_current_tasks(Connection& connection, const TaskFilter& filter) {
  std::string conditions;
  Params params;
  if (filter.status == "open") {
    conditions += " AND t.is_completed = 0";
  } else if (filter.status == "completed") {
    conditions += " AND t.is_completed = 1";
  } else if (filter.status == "overdue") {
    conditions += " AND t.is_completed = 0 AND t.due_date IS NOT NULL AND t.due_date < ?";
    params.emplace_back(filter.today);
  }
  if (!filter.topic.empty()) {
    conditions += " AND (t.text LIKE ? OR t.description LIKE ?)";
    // One pattern serves both columns, so it is bound twice, once for each placeholder.
    const std::string pattern = database::like_contains_wildcards(filter.topic);
    params.insert(params.end(), {pattern, pattern});
  }
  // A comparison with NULL is never true, so either due bound also drops tasks without a due day.
  if (filter.due_before) {
    conditions += " AND t.due_date <= ?";
    params.emplace_back(*filter.due_before);
  }
  if (filter.due_after) {
    conditions += " AND t.due_date >= ?";
    params.emplace_back(*filter.due_after);
  }
  params.emplace_back(filter.limit);
  // The LEFT JOIN keeps standalone tasks, whose list_name is then NULL. The subtask counts are
  // subqueries rather than a further join, so each task stays one row and the limit counts tasks.
  return connection.query(
      "SELECT t.*, l.name AS list_name,"
      " (SELECT COUNT(*) FROM subtasks AS s WHERE s.task_id = t.id) AS subtask_count,"
      " (SELECT COUNT(*) FROM subtasks AS s WHERE s.task_id = t.id AND s.is_completed = 1) AS subtask_done"
      " FROM tasks AS t LEFT JOIN task_lists AS l ON l.id = t.list_id"
      " WHERE t.is_deleted = 0 AND t.is_current = 1" + conditions +
          " ORDER BY t.is_completed, t.due_date IS NULL, t.due_date, t.due_time LIMIT ?",
      params);
}

// COUNT yields a row even when no task matches, so the result is read without a check.
std::int64_t count_current_tasks(Connection& connection) {
  return (*connection.query_one("SELECT COUNT(*) AS n FROM tasks WHERE is_deleted = 0 AND is_current = 1"))["n"].as_int();
}

}  // namespace zoral::services::content
