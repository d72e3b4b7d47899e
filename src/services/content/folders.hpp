// The folders service: folders of notes, reads and finds with their item counts, their order,
// moving items between them, and filing by folder name for other services. Every write runs in
// one transaction, commits before it returns, then pushes. Owns the SQL of the folders table and
// of the folder_id columns of notes, reads and finds.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/content/folder.hpp"

namespace zoral::services::content {

using models::content::Folder;
using models::content::FolderCounts;
using models::content::FolderWithCount;

// Another folder of the same entity type and parent has the name already.
class FolderNameTaken : public std::runtime_error {
 public:
  FolderNameTaken() : std::runtime_error("A folder with this name already exists in this location") {}
};

// Every folder, or those of one entity type; by entity type, sort_order, name.
std::vector<FolderWithCount> list_folders(database::Connection& connection,
                                          const std::optional<std::string>& entity_type = std::nullopt);

// The folder with its count of live items of its kind, or nothing.
std::optional<models::content::FolderWithCount> get_folder(database::Connection& connection,
                                                           const std::string& folder_id);

// Placed at the given sort_order when above 0, else after the last folder of its type.
// Throws FolderNameTaken.
FolderWithCount create_folder(database::Connection& connection, const models::content::FolderCreate& folder);
// Writes the sent fields as given (parent, type and cycles unchecked); nothing when there is no
// such folder. Throws FolderNameTaken when a rename or move meets a folder of the same name.
std::optional<FolderWithCount> update_folder(database::Connection& connection, const std::string& folder_id,
                                             const models::content::FolderUpdate& update);
// Takes every item of the folder (soft-deleted ones too) out of it, then deletes the folder;
// sub-folders keep their parent_id. The detached items are not pushed.
bool delete_folder(database::Connection& connection, const std::string& folder_id);
// Position i of `folder_ids` becomes the sort_order of that folder when it has the type; other
// ids change nothing. Answers the folders of the type.
std::vector<FolderWithCount> reorder_folders(database::Connection& connection, const std::string& entity_type,
                                             const std::vector<std::string>& folder_ids);
// Puts a live item into a folder of its own type, or out of its folder (nothing). False, writing
// nothing, when the item is not live or the folder is missing or of another type.
bool move_item_to_folder(database::Connection& connection, const std::string& entity_type, const std::string& item_id,
                         const std::optional<std::string>& folder_id);

// The folder of `entity_type` ("note", "read", "find") named exactly `name` anywhere in the tree,
// else one whose name matches it in SQLite's (ASCII) lower case, else a new top-level folder
// after the others of its kind, which is committed and pushed.
models::content::FolderWithCount get_or_create_folder_by_name(database::Connection& connection, const std::string& name,
                                                              const std::string& entity_type);

FolderCounts get_all_counts_by_type(database::Connection& connection, const std::string& entity_type);

// The first folder of `entity_type` (deleted ones included) whose name matches `name` with letter
// case ignored in full Unicode; nothing when none does. Creates nothing.
std::optional<std::string> find_folder_id_by_name(database::Connection& connection, const std::string& entity_type,
                                                  const std::string& name);

// The folders of any type whose name is one of `names`, letter case ignored, in table order.
std::vector<std::string> folder_ids_named(database::Connection& connection, const std::vector<std::string>& names);

}  // namespace zoral::services::content
