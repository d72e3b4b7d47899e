// Task lists: queries with counts, writes in one transaction each with their pushes queued inside it.
// Touches the table task_lists and the list_id column of tasks.
#include "services/content/task_lists.hpp"

#include "database/partial_update.hpp"
#include "models/content_types.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Transaction;

// Keeps the user's task lists and the link from a task to its list. Reads share one SELECT that
// counts the tasks on the spot, so no stored counter has to be kept in step. A write checks inside
// its transaction that the rows it depends on are live, changes them and queues the matching sync
// change on the same connection before the commit; returning before the commit is how it reports
// that nothing was found. Creating, updating and reordering answer by reading back what was
// stored.
constexpr std::string_view kTaskListType = "task_list";

// The live lists with the counts of their live, current tasks; callers add WHERE and ORDER BY
// clauses on the list (alias l).
constexpr std::string_view kListsWithCounts =
    "SELECT l.*,"
    " (SELECT COUNT(*) FROM tasks t WHERE t.list_id = l.id AND t.is_deleted = 0 AND t.is_current = 1) AS task_count,"
    " (SELECT COUNT(*) FROM tasks t WHERE t.list_id = l.id AND t.is_deleted = 0 AND t.is_current = 1"
    "   AND t.is_completed = 1) AS completed_count"
    " FROM task_lists l WHERE l.is_deleted = 0";

// An unknown id and a soft-deleted one answer alike. Writers call this after opening their
// transaction, so the check and the write relying on it stay together.
bool is_live_list(Connection& connection, const std::string& list_id) {
  return connection.query_one("SELECT 1 FROM task_lists WHERE id = ? AND is_deleted = 0", {list_id}).has_value();
}

// An empty result means the caller sent no field, which update_task_list uses to skip the
// transaction.
std::vector<database::ColumnWrite> task_list_column_writes(const models::content::TaskListUpdate& update) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_sent(writes, "name", update.name);
  add_if_sent(writes, "color", update.color);
  add_if_sent(writes, "sort_order", update.sort_order);
  return writes;
}

void push_list(Connection& connection, const std::string& list_id) {
  sync::push_change(connection, list_id, kTaskListType, sync::OP_UPSERT);
}

}  // namespace

// The index wraps around: with 7 live lists and, say, 5 colours it is 7 % 5 = 2. A deleted list
// lowers the count, so a colour still in use can be handed out again.
std::string_view get_next_color(Connection& connection) {
  const auto row = connection.query_one("SELECT COUNT(*) AS n FROM task_lists WHERE is_deleted = 0");
  const auto live = (*row)["n"].as_int();
  return models::content::ACCENT_COLORS[static_cast<std::size_t>(live) % models::content::ACCENT_COLORS.size()];
}

std::vector<TaskListWithCount> list_task_lists(Connection& connection) {
  std::vector<TaskListWithCount> lists;
  for (const auto& row : connection.query(std::string(kListsWithCounts) + " ORDER BY l.sort_order, l.created_at"))
    lists.push_back(TaskListWithCount::from_row(row));
  return lists;
}

std::optional<TaskListWithCount> get_task_list(Connection& connection, const std::string& list_id) {
  auto row = connection.query_one(std::string(kListsWithCounts) + " AND l.id = ?", {list_id});
  if (!row) return std::nullopt;
  return TaskListWithCount::from_row(*row);
}

TaskListWithCount create_task_list(Connection& connection, const models::content::TaskListCreate& list) {
  const std::string id = utils::new_id();
  Transaction transaction(connection);
  // Picked before the insert, so the new list is not counted and the very first one gets the
  // colour at index 0.
  const std::string color = list.color ? *list.color : std::string(get_next_color(connection));
  // With live orders 0, 1 and 4 the new list gets 5. With no live list MAX is NULL and COALESCE
  // gives 0; the aggregate still yields one row, so the insert happens then too.
  connection.execute(
      "INSERT INTO task_lists (id, name, color, sort_order)"
      " SELECT ?, ?, ?, COALESCE(MAX(sort_order) + 1, 0) FROM task_lists WHERE is_deleted = 0",
      {id, list.name, color});
  push_list(connection, id);
  transaction.commit();
  return *get_task_list(connection, id);
}

std::optional<TaskListWithCount> update_task_list(Connection& connection, const std::string& list_id,
                                                  const models::content::TaskListUpdate& update) {
  const auto writes = task_list_column_writes(update);
  if (writes.empty()) return get_task_list(connection, list_id);
  Transaction transaction(connection);
  if (!is_live_list(connection, list_id)) return std::nullopt;
  update_columns(connection, "task_lists", writes, list_id);
  push_list(connection, list_id);
  transaction.commit();
  return get_task_list(connection, list_id);
}

bool delete_task_list(Connection& connection, const std::string& list_id) {
  Transaction transaction(connection);
  if (!is_live_list(connection, list_id)) return false;
  // Its tasks become standalone on every device: each one cleared is a change of its own.
  const auto freed = connection.query("UPDATE tasks SET list_id = NULL WHERE list_id = ? RETURNING id, is_deleted", {list_id});
  connection.execute("UPDATE task_lists SET is_deleted = 1, deleted_at = ? WHERE id = ?", {utils::now_iso(), list_id});
  sync::push_change(connection, list_id, kTaskListType, sync::OP_DELETE);
  // Tasks already deleted were detached as well but are passed over here, because an upsert would
  // bring them back on other devices.
  for (const auto& task : freed)
    if (task["is_deleted"].as_int() == 0) sync::push_change(connection, task["id"].as_text(), models::content_types::task.name, sync::OP_UPSERT);
  transaction.commit();
  return true;
}

std::vector<TaskListWithCount> reorder_task_lists(Connection& connection, const std::vector<std::string>& list_ids) {
  Transaction transaction(connection);
  // A repeated id is written at each of its positions, so the last one stands. Lists left out keep
  // their number and may tie with a listed one; created_at then decides between them.
  for (std::size_t position = 0; position < list_ids.size(); ++position) {
    if (connection.execute("UPDATE task_lists SET sort_order = ? WHERE id = ? AND is_deleted = 0",
                           {static_cast<std::int64_t>(position), list_ids[position]}) > 0)
      push_list(connection, list_ids[position]);
  }
  transaction.commit();
  return list_task_lists(connection);
}

bool move_task_to_list(Connection& connection, const std::string& task_id, const std::optional<std::string>& list_id) {
  Transaction transaction(connection);
  // Without a list there is nothing to check, and the update below stores NULL, which makes the
  // task standalone.
  if (list_id && !is_live_list(connection, *list_id)) return false;
  // The number of changed rows doubles as the check that the task exists and is live.
  const int moved =
      connection.execute("UPDATE tasks SET list_id = ? WHERE id = ? AND is_deleted = 0", {list_id, task_id});
  if (moved == 0) return false;
  sync::push_change(connection, task_id, models::content_types::task.name, sync::OP_UPSERT);
  transaction.commit();
  return true;
}

}  // namespace zoral::services::content
