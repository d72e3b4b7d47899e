// The read format: one row of reads with its tags.
#include "sync/items/read.hpp"

#include "services/content/content_items.hpp"
#include "sync/items/saved_link.hpp"
#include "sync/items/tag.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

// Maps a row of reads to its blob and back. Some members travel under other names than their
// columns: source_domain as domain, notes as description, read_status as the flag is_read. On the
// way in only the read's own columns are filled here; write_saved_link adds the folder, source and
// times and does the writing.
const Upsert kReadUpsert{saved_link_shape(types::read, {{"url", "''"},
                                                        {"title"},
                                                        {"source_domain"},
                                                        {"favicon_url"},
                                                        {"notes"},
                                                        {"summary"},
                                                        {"read_status", "'unread'"}})};

}  // namespace

Blob serialize_read(database::Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  // Any status other than "read" goes out as is_read false. The summary may be taken from
  // ai_summary_short, but the receiver stores it in its summary column.
  Blob blob = {{"content_id", id},
               {"url", text_or(row, "url")},
               {"title", nullable_text(row, "title")},
               {"domain", nullable_text(row, "source_domain")},
               {"favicon_url", nullable_text(row, "favicon_url")},
               {"description", nullable_text(row, "notes")},
               {"summary", preferred_text(row, "ai_summary_short", "summary")},
               {"tags", _get_entity_tag_names(connection, id, types::read.name)},
               {"folder_id", nullable_text(row, "folder_id")},
               {"is_read", row.text("read_status") == "read"},
               {"source", "manual"}};
  end_tagged_blob(connection, blob, row, types::read.name);
  return blob;
}

void deserialize_read(database::Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "read blob");
  // The flag yields just two statuses, 1 giving "read" and 0 "unread", so any other status of the
  // sender arrives as "unread". These values are read before the call, so a wrong kind raises
  // before any write.
  write_saved_link(connection, kReadUpsert, types::read, id, fields,
                   {{"url", fields.text("url")},
                    {"title", fields.text("title")},
                    {"source_domain", fields.text("domain")},
                    {"favicon_url", fields.text("favicon_url")},
                    {"notes", fields.text("description")},
                    {"summary", fields.text("summary")},
                    {"read_status", fields.flag("is_read").as_int() != 0 ? "read" : "unread"}});
}

void delete_read(database::Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, types::read.table, id);
  services::content::drop_links_of_deleted_item(connection, types::read, id);
}

}  // namespace zoral::sync::items
