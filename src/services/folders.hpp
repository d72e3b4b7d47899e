// The folders service, as far as other services file items by folder name. Owns the SQL of the
// folders table; reads the item tables (notes, reads, finds) for the item counts.
#pragma once

#include <optional>
#include <string>

#include "database/connection.hpp"
#include "models/folder.hpp"

namespace zoral::services {

// The folder with its count of live items of its kind, or nothing.
std::optional<models::FolderWithCount> get_folder(database::Connection& connection, const std::string& folder_id);

// The folder of `entity_type` ("note", "read", "find") named exactly `name` anywhere in the tree,
// else one whose name matches it in SQLite's (ASCII) lower case, else a new top-level folder
// after the others of its kind, which is committed and pushed.
models::FolderWithCount get_or_create_folder_by_name(database::Connection& connection, const std::string& name,
                                                     const std::string& entity_type);

}  // namespace zoral::services
