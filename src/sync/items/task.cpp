// The task format: one row of tasks with its tags and its subtasks rows. The blob's status is
// the pair of flags is_completed and is_current, and is_current travels too.
#include "sync/items/task.hpp"

#include <stdexcept>
#include <utility>

#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "sync/items/tag.hpp"
#include "sync/items/task_list.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

using database::Connection;
using database::Value;

// The columns are the ones deserialize_task fills, under the same names, so a column added to one
// belongs in the other. The fallbacks are SQL text, which is why 'none' carries its own quotes.
const Upsert kTaskUpsert{UpsertShape{types::task.table,
                                     {{"text", "''"},
                                      {"description"},
                                      {"note_id"},
                                      {"list_id"},
                                      {"due_date"},
                                      {"priority", "'none'"},
                                      {"is_completed", "0"},
                                      {"is_current", "1"},
                                      {"completed_at"},
                                      {"created_at", kStoreNow},
                                      {"updated_at", kStoreNow}},
                                     types::task.soft_delete}};
// Unlike tasks, subtasks name no soft-delete column: replace_subtasks removes their rows outright.
const Upsert kSubtaskUpsert{UpsertShape{"subtasks",
                                        {{"task_id"},
                                         {"text", "''"},
                                         {"due_date"},
                                         {"is_completed", "0"},
                                         {"completed_at"},
                                         {"sort_order", "0"},
                                         {"created_at", kStoreNow},
                                         {"updated_at", kStoreNow}}}};

// The completed flag wins over is_current: flags 1 and 0 give "completed", 0 and 1 "pending", 0
// and 0 "deferred". A completed task's is_current cannot be read back from the status, so
// serialize_task sends it as a member of its own.
std::string task_status(const database::Row& row) {
  if (flag(row, "is_completed")) return "completed";
  return flag(row, "is_current") ? "pending" : "deferred";
}

// Task status: completed, pending (current) or anything else (deferred: neither). `is_current`
// travels as the sender holds it; a sender that does not send it held it for a pending or a
// completed task (a completed task stays listed).
std::pair<Value, Value> task_flags(const BlobFields& fields) {
  const auto status = fields.text("status", "pending").as_optional_text();
  const bool listed = status == "pending" || status == "completed";
  // Presence is tested first so that a sent false stands. Status "completed" with is_current false
  // gives 1 and 0; without the member it gives 1 and 1, and "deferred" without it gives 0 and 0.
  return {status == "completed" ? 1 : 0, fields.find("is_current") ? fields.flag("is_current") : Value(listed ? 1 : 0)};
}

Blob subtasks_of(Connection& connection, const std::string& task_id) {
  Blob subtasks = Blob::array();
  // Rows of equal sort_order fall back to rowid, so the same table gives the same order in each
  // blob.
  connection.for_each_row(
      "SELECT id, text, due_date, is_completed, completed_at, sort_order, created_at, updated_at FROM subtasks"
      " WHERE task_id = ? ORDER BY sort_order, rowid",
      {task_id}, [&](const database::RowView& row) {
        // The numbers are positions in the SELECT list above, from 0 for id to 7 for updated_at; a
        // column added or moved there shifts them.
        subtasks.push_back({{"id", row.text(0)},
                            {"text", nullable_text(row, 1)},
                            {"due_date", nullable_text(row, 2)},
                            {"is_completed", row.integer(3) != 0},
                            {"completed_at", time_value(row, 4)},
                            {"sort_order", row.integer(5)},
                            {"created_at", time_value(row, 6)},
                            {"updated_at", time_value(row, 7)}});
      });
  return subtasks;
}

// One parsed element of the blob, held until the task's own row is written.
struct Subtask {
  std::string id;
  NamedValues values;
};

// A subtask without an id gets a new one; its times, when a sender leaves them out, the task's.
Subtask read_subtask(const Blob& element, const std::string& where, const std::string& task_id,
                     const Value& task_created_at, const Value& task_updated_at) {
  const BlobFields fields(element, where);
  const Value id = fields.text("id", nullptr);
  // A missing, null or empty id counts as none. A sender that leaves ids out therefore gets new
  // rows at each pull: the new ids match no stored row, and replace_subtasks deletes the old ones.
  const bool has_id = id.is_text() && !id.as_text().empty();
  return {has_id ? id.as_text() : utils::new_id(),
          {{"task_id", task_id},
           {"text", fields.text("text")},
           {"due_date", fields.text("due_date", nullptr)},
           {"is_completed", fields.flag("is_completed")},
           {"completed_at", fields.time("completed_at")},
           {"sort_order", fields.number("sort_order")},
           {"created_at", fields.text("created_at", task_created_at)},
           {"updated_at", fields.text("updated_at", task_updated_at)}}};
}

// A task that names a list this device deleted leaves it, as the deletion took every task it held
// out of it: whichever of the two a device meets first, the task ends standalone on every device.
Value list_unless_deleted_here(Connection& connection, Value list_id) {
  // Only a list known here as deleted is cleared. A null id passes through, and so does the id of
  // a list this device has not received, so a task may arrive before its list.
  return task_list_deleted_here(connection, list_id) ? Value(nullptr) : list_id;
}

void replace_subtasks(Connection& connection, const std::string& task_id, const std::vector<Subtask>& subtasks) {
  std::vector<std::string> kept;
  for (const auto& subtask : subtasks) kept.push_back(subtask.id);
  // The ids go in as one JSON array, so the statement is the same for any number of them. With no
  // subtasks the array is empty, NOT IN holds for each row, and all of this task's subtasks go.
  connection.execute("DELETE FROM subtasks WHERE task_id = ? AND id NOT IN (SELECT value FROM json_each(?))",
                     {task_id, json_list(kept)});
  for (const auto& subtask : subtasks) kSubtaskUpsert.run(connection, subtask.id, subtask.values);
}

}  // namespace

// Some members are named unlike their columns: title is text and related_note_id is note_id, and
// deserialize_task maps them back. folder_id and source are constants here that it does not read.
Blob serialize_task(Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"title", text_or(row, "text")},
               {"description", nullable_text(row, "description")},
               {"status", task_status(row)},
               {"is_current", flag(row, "is_current")},
               {"priority", text_or(row, "priority", "none")},
               {"due_date", nullable_text(row, "due_date")},
               {"completed_at", time_value(row, "completed_at")},
               {"list_id", nullable_text(row, "list_id")},
               {"folder_id", nullptr},
               {"tags", _get_entity_tag_names(connection, id, types::task.name)},
               {"related_note_id", nullable_text(row, "note_id")},
               {"subtasks", subtasks_of(connection, id)},
               {"source", "manual"}};
  // Adds the tag blobs beside the display names above; _resolve_tags uses the names only when a
  // blob has no tag_refs.
  end_tagged_blob(connection, blob, row, types::task.name);
  return blob;
}

// The task's fields and its subtasks are read in full before the first write, so a malformed one
// among them fails while the tables are still unchanged.
void deserialize_task(Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "task blob");
  // Read ahead of the row because the subtasks fall back on these two times as well.
  const Value created_at = fields.time("created_at");
  const Value updated_at = fields.time("updated_at");
  const auto [is_completed, is_current] = task_flags(fields);
  const NamedValues row = {{"text", fields.text("title")},
                           {"description", fields.text("description")},
                           {"note_id", fields.text("related_note_id", nullptr)},
                           {"list_id", list_unless_deleted_here(connection, fields.text("list_id", nullptr))},
                           {"due_date", fields.text("due_date", nullptr)},
                           {"priority", fields.text("priority", "none")},
                           {"is_completed", is_completed},
                           {"is_current", is_current},
                           {"completed_at", fields.time("completed_at")},
                           {"created_at", created_at},
                           {"updated_at", updated_at}};
  // Must run before the task is stored. The tags linked here ahead of the task's arrival are
  // looked up only while it has no row; read after the upsert, that list would be empty and
  // _resolve_tags would delete those links.
  const ItemTags tags = read_item_tags(connection, fields, id, types::task.name);
  const auto subtasks = fields.list("subtasks", [&](const Blob& element, const std::string& where) {
    return read_subtask(element, where, id, created_at, updated_at);
  });

  kTaskUpsert.run(connection, id, row);
  _resolve_tags(connection, id, types::task.name, tags);
  replace_subtasks(connection, id, subtasks);
}

// The task's row stays behind as deleted, so its links need a step of their own. The subtasks are
// not touched here; if the task is pulled again, deserialize_task replaces them with the blob's.
void delete_task(Connection& connection, const std::string& id) {
  soft_delete(connection, types::task.table, id);
  services::content::drop_links_of_deleted_item(connection, types::task, id);
}

// is_completed answers "status" because task_status derives that member from it: setting the flag
// turns "pending" into "completed" while is_current stays the same. The views point at string
// literals, so they stay valid after the call.
std::vector<std::string_view> task_parts_of_column(std::string_view column) {
  if (column == "is_completed") return {"status"};
  if (column == "completed_at") return {"completed_at"};
  // Raising keeps an unlisted column from passing as one that makes no blob member, which an empty
  // list would suggest.
  throw std::invalid_argument("A task write cannot state its column " + std::string(column));
}

}  // namespace zoral::sync::items
