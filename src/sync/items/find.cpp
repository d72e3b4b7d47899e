// The find format: one row of finds with its tags.
#include "sync/items/find.hpp"

#include "services/content/content_items.hpp"
#include "sync/items/saved_link.hpp"
#include "sync/items/tag.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

// Only name has a NOT NULL default: a null title is stored as empty text in a new row and keeps
// the name of an existing one. Null in the other four columns listed here clears them.
const Upsert kFindUpsert{
    saved_link_shape(types::find, {{"name", "''"}, {"url"}, {"source_domain"}, {"icon_url"}, {"description"}})};

}  // namespace

Blob serialize_find(database::Connection& connection, const database::Row& row) {
  const std::string& id = row["id"].as_text();
  // The blob's key names differ from the columns, and deserialize_find maps them back. A find
  // without a description of its own sends its short summary under that key, which the receiving
  // device stores in its description column.
  Blob blob = {{"content_id", id},
               {"url", nullable_text(row, "url")},
               {"title", text_or(row, "name")},
               {"domain", nullable_text(row, "source_domain")},
               {"favicon_url", nullable_text(row, "icon_url")},
               {"description", preferred_text(row, "description", "ai_summary_short")},
               {"tags", _get_entity_tag_names(connection, id, types::find.name)},
               {"folder_id", nullable_text(row, "folder_id")},
               {"source", "manual"}};
  end_tagged_blob(connection, blob, row, types::find.name);
  return blob;
}

void deserialize_find(database::Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "find blob");
  // The five values are read while the arguments are built, so one of the wrong kind raises before
  // write_saved_link is entered.
  write_saved_link(connection, kFindUpsert, types::find, id, fields,
                   {{"name", fields.text("title")},
                    {"url", fields.text("url")},
                    {"source_domain", fields.text("domain")},
                    {"icon_url", fields.text("favicon_url")},
                    {"description", fields.text("description")}});
}

void delete_find(database::Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, types::find.table, id);
  services::content::drop_links_of_deleted_item(connection, types::find, id);
}

}  // namespace zoral::sync::items
