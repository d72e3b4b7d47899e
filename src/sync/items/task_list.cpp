// The task list format: one row of task_lists.
#include "sync/items/task_list.hpp"

#include "models/content_types.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

// The fallback colour is written out three times, here and in the two functions below that write
// and read the blob; change them together.
const Upsert kTaskListUpsert{UpsertShape{types::task_list.table,
                                         {{"name", "''"},
                                          {"color", "'teal'"},
                                          {"sort_order", "0"},
                                          {"created_at", kStoreNow},
                                          {"updated_at", kStoreNow}},
                                         types::task_list.soft_delete}};

}  // namespace

Blob serialize_task_list(database::Connection&, const database::Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "name")},
               {"color", text_or(row, "color", "teal")},
               {"sort_order", number_or_zero(row, "sort_order")}};
  add_times(blob, row);
  return blob;
}

// Pulling a list again does not put back the tasks an earlier deletion took out of it; they rejoin
// through their own blobs.
void deserialize_task_list(database::Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "task_list blob");
  kTaskListUpsert.run(connection, id,
                      {{"name", fields.text("name")},
                       {"color", fields.text("color", "teal")},
                       {"sort_order", fields.number("sort_order")},
                       {"created_at", fields.time("created_at")},
                       {"updated_at", fields.time("updated_at")}});
}

// The list's row is only marked deleted, so no foreign key action would free its tasks; they are
// taken out of it explicitly first.
void delete_task_list(database::Connection& connection, const std::string& id) {
  free_rows_of_deleted(connection, types::task.table, "list_id", id);
  soft_delete(connection, types::task_list.table, id);
}

// Relies on deleted lists keeping their row. A null id, an id with no row and a list still in use
// all answer false, so "not deleted here" does not mean the list exists.
bool task_list_deleted_here(database::Connection& connection, const database::Value& id) {
  return id.is_text() &&
         connection.query_one("SELECT 1 FROM task_lists WHERE id = ? AND is_deleted = 1", {id}).has_value();
}

}  // namespace zoral::sync::items
