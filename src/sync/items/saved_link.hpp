// What a read and a find share as they travel: both are saved links filed in a folder, tagged,
// indexed for full-text search and dated by the day they were added. Each type's own columns
// and blob members stay in its own file.
#pragma once

#include <string>
#include <vector>

#include "models/content_types.hpp"
#include "sync/items/blob.hpp"

namespace zoral::sync::items {

// The upsert of a saved link's row: `own` columns, then folder_id, source, the times and the
// insert-only date_added.
UpsertShape saved_link_shape(const models::ContentType& type, std::vector<Column> own);

// Writes item `id` from `fields` (a saved link blob): its row from `own` values and the shared
// columns, its tag links and its full-text entry. Raises InvalidSyncItem for a value of the wrong
// kind, before anything is written.
void write_saved_link(database::Connection& connection, const Upsert& upsert, const models::ContentType& type,
                      const std::string& id, const BlobFields& fields, NamedValues own);

}  // namespace zoral::sync::items
