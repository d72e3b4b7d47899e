// Folder look-ups and filing by name; writes only the folders table, commits its own inserts and
// pushes them after the commit.
#include "services/folders.hpp"

#include <stdexcept>
#include <string_view>

#include "sync/push_buffer.hpp"
#include "utils/ids.hpp"

namespace zoral::services {
namespace {

// The item table of each folder kind; the only table names the count query is built from.
std::string_view item_table(std::string_view entity_type) {
  if (entity_type == "note") return "notes";
  if (entity_type == "read") return "reads";
  if (entity_type == "find") return "finds";
  // Reached for any other kind, including an empty one; the comparison is case-sensitive, so
  // "Note" is refused too.
  throw std::invalid_argument("Unknown folder entity type: " + std::string(entity_type));
}

// A table name cannot be bound as a parameter, so it is joined into the SQL; it comes only from
// the fixed names in item_table. A stored folder of an unknown kind makes this throw. The id is
// read before the folder is moved into the result.
models::FolderWithCount with_count(database::Connection& connection, models::Folder folder) {
  const std::string sql =
      "SELECT COUNT(*) AS n FROM " + std::string(item_table(folder.entity_type)) + " WHERE folder_id = ? AND is_deleted = 0";
  const auto count = connection.query_one(sql, {folder.base.id})->operator[]("n").as_int();
  return {std::move(folder), count};
}

// `where` becomes part of the SQL, so callers pass fixed text with placeholders and put the values
// in `params`. No order is given: if several folders match, which one is returned is not defined.
std::optional<models::Folder> find_folder(database::Connection& connection, std::string_view where,
                                          const database::Params& params) {
  auto row = connection.query_one("SELECT * FROM folders WHERE " + std::string(where) + " LIMIT 1", params);
  if (!row) return std::nullopt;
  return models::Folder::from_row(*row);
}

std::string insert_top_level_folder(database::Connection& connection, const std::string& name,
                                    const std::string& entity_type) {
  const std::string id = utils::new_id();
  database::Transaction transaction(connection);
  // Orders are counted per kind: if the note folders end at 4, the next one gets 5, and the first
  // of a kind gets 0.
  connection.execute(
      "INSERT INTO folders (id, name, entity_type, sort_order)"
      " VALUES (?, ?, ?, (SELECT COALESCE(MAX(sort_order) + 1, 0) FROM folders WHERE entity_type = ?))",
      {id, name, entity_type, entity_type});
  transaction.commit();
  // This push takes no connection and is not covered by the transaction, so it waits for the
  // commit; an insert that throws announces nothing.
  sync::push_change(id, "folder", sync::OP_UPSERT);
  return id;
}

}  // namespace

std::optional<models::FolderWithCount> get_folder(database::Connection& connection, const std::string& folder_id) {
  auto folder = find_folder(connection, "id = ?", {folder_id});
  if (!folder) return std::nullopt;
  return with_count(connection, std::move(*folder));
}

models::FolderWithCount get_or_create_folder_by_name(database::Connection& connection, const std::string& name,
                                                     const std::string& entity_type) {
  item_table(entity_type);  // refuses an unknown kind before anything is written
  // The exact name goes first, so with both "Work" and "work" stored, asking for "work" finds that
  // very one. Only without an exact match does case stop mattering.
  auto folder = find_folder(connection, "entity_type = ? AND name = ?", {entity_type, name});
  if (!folder) folder = find_folder(connection, "entity_type = ? AND lower(name) = lower(?)", {entity_type, name});
  if (folder) return with_count(connection, std::move(*folder));
  // Reading the new folder back by id fills in its stored columns and its item count.
  return *get_folder(connection, insert_top_level_folder(connection, name, entity_type));
}

}  // namespace zoral::services
