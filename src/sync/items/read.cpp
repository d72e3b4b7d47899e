// The read format: one row of reads with its tags.
#include "sync/items/read.hpp"

#include "services/index/fts.hpp"
#include "sync/items/tag.hpp"

namespace zoral::sync::items {
namespace {

const Upsert kReadUpsert{UpsertShape{"reads",
                                     {{"url", "''"},
                                      {"title"},
                                      {"source_domain"},
                                      {"favicon_url"},
                                      {"notes"},
                                      {"summary"},
                                      {"folder_id"},
                                      {"read_status", "'unread'"},
                                      {"source"},
                                      {"created_at"},
                                      {"updated_at"},
                                      {"date_added", std::nullopt, true}},
                                     true}};

}  // namespace

Blob serialize_read(database::Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"url", text_or(row, "url")},
               {"title", nullable_text(row, "title")},
               {"domain", nullable_text(row, "source_domain")},
               {"favicon_url", nullable_text(row, "favicon_url")},
               {"description", nullable_text(row, "notes")},
               {"summary", preferred_text(row, "ai_summary_short", "summary")},
               {"tags", _get_entity_tag_names(connection, id, "read")},
               {"folder_id", nullable_text(row, "folder_id")},
               {"is_read", row.text("read_status") == "read"},
               {"source", "manual"}};
  add_times(blob, row);
  blob["tag_refs"] = _get_entity_tag_refs(connection, id, "read");
  return blob;
}

void deserialize_read(database::Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "read blob");
  const std::string id = fields.id();
  const database::Value created_at = fields.time("created_at");
  const NamedValues row = {{"url", fields.text("url")},
                           {"title", fields.text("title")},
                           {"source_domain", fields.text("domain")},
                           {"favicon_url", fields.text("favicon_url")},
                           {"notes", fields.text("description")},
                           {"summary", fields.text("summary")},
                           {"folder_id", fields.text("folder_id", nullptr)},
                           {"read_status", fields.flag("is_read").as_int() != 0 ? "read" : "unread"},
                           {"source", fields.text("source", "sync")},
                           {"created_at", created_at},
                           {"updated_at", fields.time("updated_at")},
                           {"date_added", local_day(created_at)}};
  const ItemTags tags = read_item_tags(fields);

  kReadUpsert.run(connection, id, row);
  _resolve_tags(connection, id, "read", tags);
  services::index::sync_read_fts(connection, id);
}

void delete_read(database::Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, "reads", id);
}

}  // namespace zoral::sync::items
