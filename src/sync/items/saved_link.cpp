// The columns and the write that reads and finds share.
#include "sync/items/saved_link.hpp"

#include <utility>

#include "services/index/fts.hpp"
#include "sync/items/folder.hpp"
#include "sync/items/tag.hpp"

namespace zoral::sync::items {

// Gives saved links their common columns and their common write. The two functions must stay in
// step: each column appended here gets its value in write_saved_link, so a new one belongs in
// both. The caller's own columns come first in either list.
UpsertShape saved_link_shape(const models::ContentType& type, std::vector<Column> own) {
  for (Column shared : {Column{"folder_id"}, Column{"source"}, Column{"created_at"}, Column{"updated_at"},
                        Column{"date_added", std::nullopt, true}})
    own.push_back(shared);
  return {type.table, std::move(own), type.soft_delete};
}

void write_saved_link(database::Connection& connection, const Upsert& upsert, const models::ContentType& type,
                      const std::string& id, const BlobFields& fields, NamedValues own) {
  const database::Value created_at = fields.time("created_at");
  own.emplace_back("folder_id", folder_unless_deleted_here(connection, fields.text("folder_id", nullptr)));
  own.emplace_back("source", fields.text("source", "sync"));
  own.emplace_back("created_at", created_at);
  own.emplace_back("updated_at", fields.time("updated_at"));
  own.emplace_back("date_added", local_day(created_at));
  // The last read of the blob; from the upsert on, the row, its tags and its full-text entry are
  // written in that order.
  const ItemTags tags = read_item_tags(connection, fields, id, type.name);

  upsert.run(connection, id, own);
  _resolve_tags(connection, id, type.name, tags);
  services::index::sync_fts_of_table(connection, type.table, id);
}

}  // namespace zoral::sync::items
