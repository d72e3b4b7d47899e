// The folder format: one row of folders.
#include "sync/items/folder.hpp"

#include <stdexcept>

#include "models/content_types.hpp"
#include "sync/bookkeeping.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

// The shape has no soft-delete columns because delete_folder removes the row itself. A null name,
// entity_type or sort_order keeps what an existing folder has, while null for the parent, color or
// icon clears it.
const Upsert kFolderUpsert{UpsertShape{types::folder.table,
                                       {{"name", "''"},
                                        {"entity_type", "'note'"},
                                        {"parent_id"},
                                        {"color"},
                                        {"icon"},
                                        {"sort_order", "0"},
                                        {"created_at"},
                                        {"updated_at"}}}};

}  // namespace

Blob serialize_folder(database::Connection&, const database::Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "name")},
               {"parent_folder_id", nullable_text(row, "parent_id")},
               {"entity_type", text_or(row, "entity_type", types::note.name)},
               {"color", nullable_text(row, "color")},
               {"icon", nullable_text(row, "icon")},
               {"sort_order", number_or_zero(row, "sort_order")}};
  add_times(blob, row);
  return blob;
}

// Missing keys do not all act alike: without parent_folder_id the folder loses its parent, without
// entity_type it becomes a note folder, and without sort_order it gets 0.
void deserialize_folder(database::Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "folder blob");
  kFolderUpsert.run(connection, id,
                    {{"name", fields.text("name")},
                     {"entity_type", fields.text("entity_type", std::string(types::note.name))},
                     {"parent_id", fields.text("parent_folder_id", nullptr)},
                     {"color", fields.text("color")},
                     {"icon", fields.text("icon")},
                     {"sort_order", fields.number("sort_order")},
                     {"created_at", fields.time("created_at")},
                     {"updated_at", fields.time("updated_at")}});
}

void delete_folder(database::Connection& connection, const std::string& id) {
  // The kind has to be read while the row still exists, since it decides which table's items are
  // freed. An unknown id ends here with nothing changed.
  const auto folder = connection.query_one("SELECT entity_type FROM folders WHERE id = ?", {id});
  if (!folder) return;
  const auto kind = folder->text("entity_type");
  for (const models::ContentType* type : models::foldered_content_types())
    if (kind == type->name)
      free_rows_of_deleted(connection, type->table, "folder_id", id);
  connection.execute("DELETE FROM folders WHERE id = ?", {id});
}

// A folder id is replaced by null only if no such row exists and deleted_here reports its
// deletion. An id that is merely unknown here is kept, as is a value that is not text.
database::Value folder_unless_deleted_here(database::Connection& connection, database::Value folder_id) {
  if (!folder_id.is_text() || connection.query_one("SELECT 1 FROM folders WHERE id = ?", {folder_id})) return folder_id;
  return deleted_here(connection, folder_id.as_text()) ? database::Value(nullptr) : folder_id;
}

// For folder_id the part key equals the column name; any other column raises, so a caller must
// handle a type's own columns before asking here.
std::vector<std::string_view> filed_item_parts_of_column(std::string_view column) {
  if (column == "folder_id") return {"folder_id"};
  throw std::invalid_argument("A filed item's write cannot state its column " + std::string(column));
}

}  // namespace zoral::sync::items
