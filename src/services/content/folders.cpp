// Folders: queries with item counts, writes in one transaction each, each queuing its push inside it.
// Writes the folders table and the folder_id columns of notes, reads and finds.
#include "services/content/folders.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "database/constraint_errors.hpp"
#include "database/partial_update.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Transaction;

// The type of the folder itself in pushes, not to be confused with a folder's entity_type, which
// names the kind of items it holds.
constexpr std::string_view kFolderType = models::content_types::folder.name;

// Folders with the number of live items of their own kind; callers add WHERE and ORDER BY on f.
constexpr std::string_view kFoldersWithCounts =
    "SELECT f.*, CASE f.entity_type"
    " WHEN 'note' THEN (SELECT COUNT(*) FROM notes i WHERE i.folder_id = f.id AND i.is_deleted = 0)"
    " WHEN 'read' THEN (SELECT COUNT(*) FROM reads i WHERE i.folder_id = f.id AND i.is_deleted = 0)"
    " WHEN 'find' THEN (SELECT COUNT(*) FROM finds i WHERE i.folder_id = f.id AND i.is_deleted = 0)"
    " ELSE 0 END AS item_count FROM folders f";

// Starts with a space because it is appended directly to other SQL. The name settles ties between
// equal sort_order values.
constexpr std::string_view kListOrder = " ORDER BY f.entity_type, f.sort_order, f.name";

// `where` is pasted into the statement, so it must start with a space and carry only fixed SQL
// text; values go through `params`.
std::vector<FolderWithCount> folders_where(Connection& connection, std::string_view where,
                                           const database::Params& params = {}) {
  std::vector<FolderWithCount> folders;
  for (const auto& row : connection.query(std::string(kFoldersWithCounts) + std::string(where), params))
    folders.push_back({Folder::from_row(row), row["item_count"].as_int()});
  return folders;
}

std::optional<FolderWithCount> first_folder_where(Connection& connection, std::string_view where,
                                                  const database::Params& params) {
  auto folders = folders_where(connection, std::string(where) + " LIMIT 1", params);
  if (folders.empty()) return std::nullopt;
  return std::move(folders.front());
}

// Nothing when the folder does not exist, which callers use as their existence check.
std::optional<std::string> folder_entity_type(Connection& connection, const std::string& folder_id) {
  const auto row = connection.query_one("SELECT entity_type FROM folders WHERE id = ?", {folder_id});
  if (!row) return std::nullopt;
  return (*row)["entity_type"].as_text();
}

void push_folder(Connection& connection, const std::string& folder_id) {
  sync::push_change(connection, folder_id, kFolderType, sync::OP_UPSERT);
}

// Runs one write of the folders table, telling a refusal of the name rule from other failures.
template <class Write>
void write_folder(Connection& connection, Write&& write) {
  // The commit is inside the try, so a violation reported only then is translated too. By the time
  // the handler runs, unwinding has already destroyed the transaction.
  try {
    Transaction transaction(connection);
    write();
    transaction.commit();
  } catch (const std::exception& error) {
    if (database::is_unique_violation(error)) throw FolderNameTaken();
    throw;
  }
}

// The insert of a new folder; a sort_order of 0 or less places it after the others of its type.
void insert_folder(Connection& connection, const std::string& id, const models::content::FolderCreate& folder) {
  // The text is formatted once and reused. The sort_order is bound twice, for the test and for the
  // value. With folders of the type at 0, 1 and 4, a new one sent with 0 gets 5; the first of its
  // type gets 0, as MAX over no rows is NULL. A positive value is stored as sent, even if another
  // folder has it. Both timestamps use the same SQL expression.
  static const std::string sql = fmt::format(
      "INSERT INTO folders (id, name, entity_type, parent_id, color, icon, sort_order, is_collapsed, show_in_timeline,"
      " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?,"
      " CASE WHEN ? > 0 THEN ? ELSE (SELECT COALESCE(MAX(sort_order) + 1, 0) FROM folders WHERE entity_type = ?) END,"
      " ?, ?, {0}, {0})",
      sync::kSyncedNowSql);
  connection.execute(
      sql,
      {id, folder.name, folder.entity_type, folder.parent_id, folder.color, folder.icon, folder.sort_order,
       folder.sort_order, folder.entity_type, folder.is_collapsed, folder.show_in_timeline});
}

// A field added to FolderUpdate must be listed here to reach the table.
std::vector<database::ColumnWrite> folder_column_writes(const models::content::FolderUpdate& update) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_sent(writes, "name", update.name);
  add_if_sent(writes, "parent_id", update.parent_id);
  add_if_sent(writes, "color", update.color);
  add_if_sent(writes, "icon", update.icon);
  add_if_sent(writes, "sort_order", update.sort_order);
  add_if_sent(writes, "is_collapsed", update.is_collapsed);
  add_if_sent(writes, "show_in_timeline", update.show_in_timeline);
  return writes;
}

}  // namespace

// An unknown kind is not refused here; it simply matches no folder and gives an empty list.
std::vector<FolderWithCount> list_folders(Connection& connection, const std::optional<std::string>& entity_type) {
  if (!entity_type) return folders_where(connection, kListOrder);
  return folders_where(connection, " WHERE f.entity_type = ?" + std::string(kListOrder), {*entity_type});
}

// Needs no is_deleted condition, since delete_folder removes the row itself.
std::optional<FolderWithCount> get_folder(Connection& connection, const std::string& folder_id) {
  return first_folder_where(connection, " WHERE f.id = ?", {folder_id});
}

FolderWithCount create_folder(Connection& connection, const models::content::FolderCreate& folder) {
  item_table(folder.entity_type);  // refuses an unknown kind before anything is written
  const std::string id = utils::new_id();
  // The insert and its push share one transaction, so a name that is refused leaves no push
  // behind.
  write_folder(connection, [&] {
    insert_folder(connection, id, folder);
    push_folder(connection, id);
  });
  // Read back for the sort_order and timestamps computed in SQL and for the item count.
  return get_folder(connection, id).value();
}

std::optional<FolderWithCount> update_folder(Connection& connection, const std::string& folder_id,
                                             const models::content::FolderUpdate& update) {
  const auto writes = folder_column_writes(update);
  // An update without any field sent writes and pushes nothing, and answers the folder as it
  // stands.
  if (writes.empty()) return get_folder(connection, folder_id);
  int changed = 0;
  write_folder(connection, [&] {
    // Set through the captured reference, so that the code after the commit can tell an unknown
    // folder, with 0 rows changed, from a written one.
    changed = update_columns(connection, "folders", writes, folder_id);
    if (changed > 0) push_folder(connection, folder_id);
  });
  if (changed == 0) return std::nullopt;
  return get_folder(connection, folder_id);
}

bool delete_folder(Connection& connection, const std::string& folder_id) {
  Transaction transaction(connection);
  // Must be read before the row is deleted: it tells which table holds the folder's items and
  // under which type their changes are pushed.
  const auto entity_type = folder_entity_type(connection, folder_id);
  if (!entity_type) return false;
  // The items move to the top level on every device: each one cleared is a change of its own.
  const auto moved = connection.query("UPDATE " + std::string(item_table(*entity_type)) +
                                          " SET folder_id = NULL WHERE folder_id = ? RETURNING id, is_deleted",
                                      {folder_id});
  // Unlike finds, folders are removed for good. The items were cleared first, so none of them
  // still names the folder once the transaction commits.
  connection.execute("DELETE FROM folders WHERE id = ?", {folder_id});
  sync::push_change(connection, folder_id, kFolderType, sync::OP_DELETE);
  // Deleted items lost their folder_id as well, but only live ones are pushed; an upsert is no
  // fitting message for an item already deleted.
  for (const auto& item : moved)
    if (item["is_deleted"].as_int() == 0) sync::push_change(connection, item["id"].as_text(), *entity_type, sync::OP_UPSERT);
  transaction.commit();
  return true;
}

// Each folder's place in the list becomes its sort_order, counted from 0. An id that is unknown or
// of another kind changes nothing and gets no push, but still uses up its position: for a, x, b
// with x unknown, a gets 0 and b gets 2. Folders left out keep their old sort_order, so callers
// should pass all folders of the kind.
std::vector<FolderWithCount> reorder_folders(Connection& connection, const std::string& entity_type,
                                             const std::vector<std::string>& folder_ids) {
  Transaction transaction(connection);
  for (std::size_t position = 0; position < folder_ids.size(); ++position) {
    if (connection.execute("UPDATE folders SET sort_order = ? WHERE id = ? AND entity_type = ?",
                           {static_cast<std::int64_t>(position), folder_ids[position], entity_type}) > 0)
      push_folder(connection, folder_ids[position]);
  }
  transaction.commit();
  return list_folders(connection, entity_type);
}

// A move says where the user wants the item now also where it is there already (moved here
// before another device's move arrived), so it travels as stated and wins over an earlier move.
constexpr std::array<std::string_view, 1> kMoveColumns = {"folder_id"};

bool move_item_to_folder(Connection& connection, const std::string& entity_type, const std::string& item_id,
                         const std::optional<std::string>& folder_id) {
  const std::string table(item_table(entity_type));
  Transaction transaction(connection);
  // An absent target means the top level and needs no check. Otherwise one comparison refuses both
  // a missing folder, whose empty optional equals no type, and a folder of another kind. It runs
  // inside the transaction, so the folder checked is the one the item is moved to.
  if (folder_id && folder_entity_type(connection, *folder_id) != entity_type) return false;
  // SQLite counts the rows matched, not those whose value differs, so an item already in the
  // folder still gives 1 and is pushed. 0 means that no live item has the id.
  const int moved = connection.execute("UPDATE " + table + " SET folder_id = ? WHERE id = ? AND is_deleted = 0",
                                       {folder_id, item_id});
  if (moved == 0) return false;
  sync::push_change(connection, item_id, entity_type, sync::OP_UPSERT, kMoveColumns);
  transaction.commit();
  return true;
}

models::content::FolderWithCount get_or_create_folder_by_name(Connection& connection, const std::string& name,
                                                              const std::string& entity_type) {
  item_table(entity_type);  // refuses an unknown kind before anything is written
  // An exact match is tried first, so that with both "Work" and "work" present each name finds its
  // own folder. Only then does case stop mattering, and SQLite's built-in lower() folds ASCII
  // letters only.
  auto folder = first_folder_where(connection, " WHERE f.entity_type = ? AND f.name = ?", {entity_type, name});
  if (!folder)
    folder =
        first_folder_where(connection, " WHERE f.entity_type = ? AND lower(f.name) = lower(?)", {entity_type, name});
  if (folder) return std::move(*folder);
  models::content::FolderCreate top_level;
  top_level.name = name;
  top_level.entity_type = entity_type;
  // Creates in a transaction of its own, after the lookups. If the name is taken in the meantime,
  // FolderNameTaken reaches the caller.
  return create_folder(connection, top_level);
}

FolderCounts get_all_counts_by_type(Connection& connection, const std::string& entity_type) {
  // One pass over the live items; the group of items without a folder counts towards `all` only.
  FolderCounts counts;
  for (const auto& row :
       connection.query("SELECT folder_id, COUNT(*) AS n FROM " + std::string(item_table(entity_type)) +
                        " WHERE is_deleted = 0 GROUP BY folder_id")) {
    const std::int64_t n = row["n"].as_int();
    counts.all += n;
    // Groups of 2 items without a folder and 3 in folder a give `all` 5 and a single entry, a with
    // 3. Folders without live items have no entry, so a missing key means zero.
    if (auto folder_id = row["folder_id"].as_optional_text()) counts.folders[*folder_id] = n;
  }
  return counts;
}

std::optional<std::string> find_folder_id_by_name(Connection& connection, const std::string& entity_type,
                                                  const std::string& name) {
  // lower_unicode is not an SQLite built-in and must be registered on the connection, or the
  // statement fails. When several names differ only in case, the folder with the lowest rowid
  // wins, so repeated calls agree.
  const auto row = connection.query_one(
      "SELECT id FROM folders WHERE entity_type = ? AND lower_unicode(name) = lower_unicode(?) ORDER BY rowid LIMIT 1",
      {entity_type, name});
  if (!row) return std::nullopt;
  return (*row)["id"].as_text();
}

// Searches folders of every kind, so one name can give several ids. A name repeated in the input
// does not repeat its folder, and a name without a folder is simply missing from the answer; the
// result does not line up with `names`.
std::vector<std::string> folder_ids_named(Connection& connection, const std::vector<std::string>& names) {
  if (names.empty()) return {};
  database::Params params(names.begin(), names.end());
  std::string wanted;
  // Adds one placeholder per name, so two names give "lower_unicode(?), lower_unicode(?)". The
  // names themselves are bound and never become part of the SQL text.
  for (std::size_t i = 0; i < names.size(); ++i) wanted += i == 0 ? "lower_unicode(?)" : ", lower_unicode(?)";
  std::vector<std::string> ids;
  for (const auto& row :
       connection.query("SELECT id FROM folders WHERE lower_unicode(name) IN (" + wanted + ") ORDER BY rowid", params))
    ids.push_back(row["id"].as_text());
  return ids;
}

}  // namespace zoral::services::content
