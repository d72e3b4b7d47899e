// The find format: one row of finds with its tags.
#include "sync/items/find.hpp"

#include "services/index/fts.hpp"
#include "sync/items/tag.hpp"

namespace zoral::sync::items {
namespace {

const Upsert kFindUpsert{UpsertShape{"finds",
                                     {{"name", "''"},
                                      {"url"},
                                      {"source_domain"},
                                      {"icon_url"},
                                      {"description"},
                                      {"folder_id"},
                                      {"source"},
                                      {"created_at"},
                                      {"updated_at"},
                                      {"date_added", std::nullopt, true}},
                                     true}};

}  // namespace

Blob serialize_find(database::Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"url", nullable_text(row, "url")},
               {"title", text_or(row, "name")},
               {"domain", nullable_text(row, "source_domain")},
               {"favicon_url", nullable_text(row, "icon_url")},
               {"description", preferred_text(row, "description", "ai_summary_short")},
               {"tags", _get_entity_tag_names(connection, id, "find")},
               {"folder_id", nullable_text(row, "folder_id")},
               {"source", "manual"}};
  add_times(blob, row);
  blob["tag_refs"] = _get_entity_tag_refs(connection, id, "find");
  return blob;
}

void deserialize_find(database::Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "find blob");
  const std::string id = fields.id();
  const database::Value created_at = fields.time("created_at");
  const NamedValues row = {{"name", fields.text("title")},
                           {"url", fields.text("url")},
                           {"source_domain", fields.text("domain")},
                           {"icon_url", fields.text("favicon_url")},
                           {"description", fields.text("description")},
                           {"folder_id", fields.text("folder_id", nullptr)},
                           {"source", fields.text("source", "sync")},
                           {"created_at", created_at},
                           {"updated_at", fields.time("updated_at")},
                           {"date_added", local_day(created_at)}};
  const ItemTags tags = read_item_tags(fields);

  kFindUpsert.run(connection, id, row);
  _resolve_tags(connection, id, "find", tags);
  services::index::sync_find_fts(connection, id);
}

void delete_find(database::Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, "finds", id);
}

}  // namespace zoral::sync::items
