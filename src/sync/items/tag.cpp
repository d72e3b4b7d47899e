// The tag format: one row of tags, and one tag per name across devices. Two devices that each
// made a tag of one name while apart hold one tag under two ids; both settle on the smaller id,
// which every device picks alike: the other id's links move to it, the other id goes, and this
// device pushes what it changed so that the sender settles too.
#include "sync/items/tag.hpp"

#include <vector>

#include "models/content/tag.hpp"
#include "sync/constants.hpp"
#include "sync/push_buffer.hpp"
#include "utils/ids.hpp"

namespace zoral::sync::items {
namespace {

using database::Connection;

const Upsert kTagUpsert{UpsertShape{
    "tags", {{"name", "''"}, {"display_name", "''"}, {"color"}, {"created_at", kStoreNow}, {"updated_at", kStoreNow}}}};

struct TagLink {
  std::string entity_type, entity_id;
};

// A change the apply made on its own account (outside the pulled item): it must travel, so it
// goes to the push buffer also inside the applying scope.
void push_own_change(Connection& connection, const std::string& content_id, std::string_view operation) {
  if (auto buffer = get_push_buffer()) buffer->enqueue(connection, content_id, "tag", operation);
}

// Deletes the tag and answers the items it was linked to.
std::vector<TagLink> remove_tag_keeping_links(Connection& connection, const std::string& tag_id) {
  std::vector<TagLink> links;
  connection.for_each_row("SELECT entity_type, entity_id FROM entity_tags WHERE tag_id = ? ORDER BY rowid", {tag_id},
                          [&](const database::RowView& row) { links.push_back({std::string(row.text(0)), std::string(row.text(1))}); });
  connection.execute("DELETE FROM tags WHERE id = ?", {tag_id});
  push_own_change(connection, tag_id, OP_DELETE);
  return links;
}

void link_tag(Connection& connection, const std::string& tag_id, const std::vector<TagLink>& links) {
  for (const auto& link : links)
    connection.execute(
        "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (tag_id, entity_type, entity_id) DO NOTHING",
        {utils::new_id(), tag_id, link.entity_type, link.entity_id});
}

// The local tag keeps the name: an incoming id held here too folds into it, and the local tag is
// announced so that the sending device folds its own id into it.
void keep_local_tag(Connection& connection, const std::string& local_id, const std::string& incoming_id) {
  if (_get_rowid(connection, "tags", incoming_id))
    link_tag(connection, local_id, remove_tag_keeping_links(connection, incoming_id));
  push_own_change(connection, local_id, OP_UPSERT);
}

}  // namespace

Blob serialize_tag(Connection&, const database::Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "display_name", text_or(row, "name"))},
               {"color", text_or(row, "color")}};
  add_times(blob, row);
  return blob;
}

void deserialize_tag(Connection& connection, const Blob& blob) {
  const BlobFields fields(blob, "tag blob");
  const std::string id = fields.id();
  const database::Value display_name = fields.text("name");
  const std::string name = models::content::normalize_tag_name(display_name.as_optional_text().value_or(""));
  if (name.empty()) fields.fail("name", "a name with a letter a-z, a digit or a hyphen");
  const NamedValues row = {{"name", name},
                           {"display_name", display_name},
                           {"color", fields.text("color")},
                           {"created_at", fields.time("created_at")},
                           {"updated_at", fields.time("updated_at")}};
  const auto holder = connection.query_one("SELECT id FROM tags WHERE name = ? AND id <> ?", {name, id});
  if (holder && (*holder)["id"].as_text() < id) {
    keep_local_tag(connection, (*holder)["id"].as_text(), id);
    return;
  }
  std::vector<TagLink> links;
  if (holder) links = remove_tag_keeping_links(connection, (*holder)["id"].as_text());
  kTagUpsert.run(connection, id, row);
  link_tag(connection, id, links);
}

void delete_tag(Connection& connection, const std::string& id) {
  connection.execute("DELETE FROM tags WHERE id = ?", {id});
}

}  // namespace zoral::sync::items
