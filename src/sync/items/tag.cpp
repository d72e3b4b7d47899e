// The tag format: one row of tags, one tag per id and per name across devices, and the tag links
// of the items that carry tags. Two devices that each made a tag of one name while apart hold one
// tag under two ids; both settle on the smaller id, which every device picks alike: the other
// id's links move to it, the other id goes, and this device pushes what it changed so that the
// sender settles too. A tag deleted on one device while another attached it is weighed by the
// cloud service's stamps: the later of the deletion and the item's change wins on both devices.
#include "sync/items/tag.hpp"

#include <unordered_set>

#include "models/content/tag.hpp"
#include "models/content_types.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/constants.hpp"
#include "sync/outbox.hpp"
#include "sync/part_stamps.hpp"
#include "sync/pull_events.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

using database::Connection;
using database::Value;
using models::content::normalize_tag_name;

const Upsert kTagUpsert{UpsertShape{
    types::tag.table, {{"name", "''"}, {"display_name", "''"}, {"color"}, {"created_at", kStoreNow}, {"updated_at", kStoreNow}}}};

struct TagLink {
  std::string entity_type, entity_id;
};

std::vector<TagLink> links_of(Connection& connection, const std::string& tag_id) {
  std::vector<TagLink> links;
  connection.for_each_row("SELECT entity_type, entity_id FROM entity_tags WHERE tag_id = ? ORDER BY rowid", {tag_id},
                          [&](const database::RowView& row) { links.push_back({std::string(row.text(0)), std::string(row.text(1))}); });
  return links;
}

// Deletes the tag and answers the items it was linked to.
std::vector<TagLink> remove_tag_keeping_links(Connection& connection, const std::string& tag_id) {
  std::vector<TagLink> links = links_of(connection, tag_id);
  connection.execute("DELETE FROM tags WHERE id = ?", {tag_id});
  push_own_change(connection, tag_id, types::tag.name, OP_DELETE);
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
  if (_get_rowid(connection, types::tag.table, incoming_id))
    link_tag(connection, local_id, remove_tag_keeping_links(connection, incoming_id));
  push_own_change(connection, local_id, types::tag.name, OP_UPSERT);
}

// The sender's stored name when it sent a valid one; else (a sender that does not send it) the
// display name's normalised form.
std::string stored_name(const BlobFields& fields, const Value& display_name) {
  const auto sent = fields.text("normalized_name", nullptr).as_optional_text();
  if (sent && !sent->empty() && normalize_tag_name(*sent) == *sent) return *sent;
  return normalize_tag_name(display_name.as_optional_text().value_or(""));
}

// Stores a tag blob; answers the id that holds the tag afterwards (a local tag of the same name
// with a smaller id keeps it).
std::string store_tag(Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "tag blob");
  const Value display_name = fields.text("name");
  const std::string name = stored_name(fields, display_name);
  if (name.empty()) fields.fail("name", "a name with a letter a-z, a digit or a hyphen");
  const NamedValues row = {{"name", name},
                           {"display_name", display_name},
                           {"color", fields.text("color")},
                           {"created_at", fields.time("created_at")},
                           {"updated_at", fields.time("updated_at")}};
  const auto holder = connection.query_one("SELECT id FROM tags WHERE name = ? AND id <> ?", {name, id});
  if (holder) record_pull_event(connection, PullEvent::tags_merged);
  if (holder && (*holder)["id"].as_text() < id) {
    keep_local_tag(connection, (*holder)["id"].as_text(), id);
    return (*holder)["id"].as_text();
  }
  std::vector<TagLink> links;
  if (holder) links = remove_tag_keeping_links(connection, (*holder)["id"].as_text());
  kTagUpsert.run(connection, id, row);
  link_tag(connection, id, links);
  return id;
}

// ---- Deletions weighed against the incoming change -----------------------------------------

// When this device deleted a tag it no longer holds: the deletion's stamp (pushed or pulled),
// or no stamp while the deletion still waits to be pushed (the service will stamp it later
// than anything it has stamped so far). Nothing when this device never held the tag.
struct Deletion {
  std::optional<std::string> stamp;
};

std::optional<Deletion> deletion_here(Connection& connection, const std::string& tag_id) {
  if (connection.query_one("SELECT 1 FROM sync_push_queue WHERE content_id = ? AND operation = ? AND pushed_at IS NULL",
                           {tag_id, OP_DELETE}))
    return Deletion{};
  std::optional<Deletion> found;
  for (const char* sql : {"SELECT last_synced_at AS stamp FROM sync_metadata WHERE content_id = ?",
                          "SELECT deleted_at AS stamp FROM deleted_items_log WHERE content_id = ?"}) {
    const auto row = connection.query_one(sql, {tag_id});
    if (!row) continue;
    const std::string stamp = row->text("stamp").value_or("");
    if (!found || compare_server_times(stamp, *found->stamp) > 0) found = Deletion{stamp};
  }
  return found;
}

// The deletion is no older than the incoming link to the tag: `link_stamp` when the sender said
// when it set the link, else the change being applied (of one instant, the deletion wins).
bool deletion_stands(const Deletion& deletion, const std::optional<std::string>& link_stamp) {
  const auto& incoming = link_stamp ? link_stamp : IncomingStamp::current();
  return !deletion.stamp || !incoming || compare_server_times(*deletion.stamp, *incoming) >= 0;
}

// The item's link to the tag was made or kept here later than `stamp`: a change of the user's
// waiting to be pushed touched it, or the version it was last shared in is stamped later. The
// link's own part decides where it is known; a change of the item that never touched the link
// (its text edited, a merge the pull queued) does not. Unknown what a waiting change touched, or
// the link's stamp, the item's decide.
bool link_changed_here_since(Connection& connection, const TagLink& link, const std::string& tag_id,
                             const std::string& stamp) {
  const std::string part = part_key("tag_refs", tag_id);
  if (has_waiting_local_change(connection, link.entity_id)) {
    const auto touched = read_touched_parts(connection, link.entity_id);
    if (!touched || touched->contains(part)) return true;
  }
  if (const auto stamps = read_part_stamps(connection, link.entity_id)) {
    const auto held = stamps->find(part);
    if (held != stamps->end()) return compare_server_times(held->second.stamp, stamp) > 0;
  }
  const auto synced = connection.query_one("SELECT last_synced_at FROM sync_metadata WHERE content_id = ?", {link.entity_id});
  return synced && compare_server_times(synced->text("last_synced_at").value_or(""), stamp) > 0;
}

// ---- One tag of an item --------------------------------------------------------------------

// A tag named by its own blob: by id; else, when deleted here no earlier than the link, the
// local tag that holds its name (its id was merged into that one) or none; else stored from the
// blob and queued.
std::optional<std::string> tag_of_ref(Connection& connection, const Blob& ref, const ItemTags& tags) {
  const BlobFields fields(ref, "tag blob");
  const std::string id = fields.id();
  if (_get_rowid(connection, types::tag.table, id)) return id;
  const auto deletion = deletion_here(connection, id);
  const auto link_stamp = tags.link_stamps.find(id);
  if (deletion && deletion_stands(*deletion, link_stamp == tags.link_stamps.end() ? std::nullopt
                                                                                   : std::optional(link_stamp->second))) {
    const auto holder =
        connection.query_one("SELECT id FROM tags WHERE name = ?", {stored_name(fields, fields.text("name"))});
    record_pull_event(connection, holder ? PullEvent::tag_resolved_by_name : PullEvent::tag_dropped);
    if (holder) return (*holder)["id"].as_text();
    return std::nullopt;
  }
  const std::string holder = store_tag(connection, id, ref);
  if (holder == id) {
    push_own_change(connection, id, types::tag.name, OP_UPSERT);
    record_pull_event(connection, deletion ? PullEvent::tag_recreated : PullEvent::tag_created);
  }
  return holder;
}

// A tag named by its display name alone (a sender that sends no tag blobs).
std::optional<std::string> tag_by_name(Connection& connection, const std::string& given) {
  const std::string name = normalize_tag_name(given);
  if (name.empty()) return std::nullopt;
  record_pull_event(connection, PullEvent::tag_resolved_by_name);
  if (const auto tag = connection.query_one("SELECT id FROM tags WHERE name = ?", {name})) return (*tag)["id"].as_text();
  const std::string id = utils::new_id();
  connection.execute("INSERT INTO tags (id, name, display_name, color) VALUES (?, ?, ?, NULL)",
                     {id, name, utils::trim(given)});
  push_own_change(connection, id, types::tag.name, OP_UPSERT);
  record_pull_event(connection, PullEvent::tag_created);
  return id;
}

}  // namespace

Blob serialize_tag(Connection&, const database::Row& row) {
  Blob blob = {{"content_id", row["id"].as_text()},
               {"name", text_or(row, "display_name", text_or(row, "name"))},
               {"normalized_name", row["name"].as_text()},
               {"color", nullable_text(row, "color")}};
  add_times(blob, row);
  return blob;
}

void deserialize_tag(Connection& connection, const std::string& id, const Blob& blob) { store_tag(connection, id, blob); }

void delete_tag(Connection& connection, const std::string& id) {
  const auto& stamp = IncomingStamp::current();
  std::vector<TagLink> kept;
  if (stamp)
    for (const auto& link : links_of(connection, id))
      if (link_changed_here_since(connection, link, id, *stamp)) kept.push_back(link);
  if (kept.empty()) {
    connection.execute("DELETE FROM tags WHERE id = ?", {id});
    return;
  }
  connection.execute("DELETE FROM entity_tags WHERE tag_id = ?", {id});
  link_tag(connection, id, kept);
  push_own_change(connection, id, types::tag.name, OP_UPSERT);
  record_pull_event(connection, PullEvent::tag_recreated);
}

Blob _get_entity_tag_names(Connection& connection, const std::string& item_id, std::string_view content_type) {
  Blob names = Blob::array();
  connection.for_each_row(
      "SELECT t.display_name FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
      " WHERE et.entity_id = ? AND et.entity_type = ? ORDER BY et.rowid",
      {item_id, content_type}, [&](const database::RowView& row) { names.push_back(row.text(0)); });
  return names;
}

Blob _get_entity_tag_refs(Connection& connection, const std::string& item_id, std::string_view content_type) {
  Blob refs = Blob::array();
  for (const auto& row : connection.query(
           "SELECT t.* FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
           " WHERE et.entity_id = ? AND et.entity_type = ? ORDER BY et.rowid",
           {item_id, content_type}))
    refs.push_back(serialize_tag(connection, row));
  return refs;
}

void end_tagged_blob(Connection& connection, Blob& blob, const database::Row& row, std::string_view content_type) {
  add_times(blob, row);
  blob["tag_refs"] = _get_entity_tag_refs(connection, row["id"].as_text(), content_type);
}

// The tags linked here to an item not stored here: links the user made while it was on its way.
std::vector<std::string> links_before_arrival(Connection& connection, const std::string& item_id,
                                              std::string_view content_type) {
  std::vector<std::string> tag_ids;
  const models::ContentType* type = models::find_content_type(content_type);
  if (!type || _get_rowid(connection, type->table, item_id)) return tag_ids;
  connection.for_each_row("SELECT tag_id FROM entity_tags WHERE entity_type = ? AND entity_id = ? ORDER BY rowid",
                          {content_type, item_id},
                          [&](const database::RowView& row) { tag_ids.emplace_back(row.text(0)); });
  return tag_ids;
}

// By tag id, the stamps a blob's `field_stamps` gives its links.
std::map<std::string, std::string> link_stamps_of(const BlobFields& fields) {
  std::map<std::string, std::string> stamps;
  const Blob* given = fields.find(kFieldStampsMember);
  if (!given || !given->is_object()) return stamps;
  const std::string prefix = part_key("tag_refs", "");
  for (const auto& [key, stamp] : given->items())
    if (key.starts_with(prefix) && stamp.is_string()) stamps[key.substr(prefix.size())] = stamp.get<std::string>();
  return stamps;
}

ItemTags read_item_tags(Connection& connection, const BlobFields& fields, const std::string& item_id,
                        std::string_view content_type) {
  ItemTags tags{fields.strings("tags"), std::nullopt, link_stamps_of(fields),
                links_before_arrival(connection, item_id, content_type)};
  if (const Blob* refs = fields.find("tag_refs"); refs && !refs->is_null())
    tags.refs = fields.list("tag_refs", [](const Blob& ref, const std::string& where) {
      if (!ref.is_object()) throw InvalidSyncItem(where + " must be an object");
      return ref;
    });
  return tags;
}

void _resolve_tags(Connection& connection, const std::string& item_id, std::string_view content_type,
                   const ItemTags& tags) {
  std::vector<std::string> tag_ids;
  std::unordered_set<std::string> seen;  // a note may carry very many tags: no search per name
  const auto keep = [&](const std::optional<std::string>& tag_id) {
    if (tag_id && seen.insert(*tag_id).second) tag_ids.push_back(*tag_id);
  };
  if (tags.refs)
    for (const Blob& ref : *tags.refs) keep(tag_of_ref(connection, ref, tags));
  else
    for (const auto& name : tags.names) keep(tag_by_name(connection, name));
  // Links made here before the item arrived stay, and it goes out with them to every device.
  const std::size_t sent = tag_ids.size();
  for (const auto& tag_id : tags.linked_before_arrival) keep(tag_id);
  if (tag_ids.size() > sent) {
    push_own_change(connection, item_id, content_type, OP_UPSERT);
    record_pull_event(connection, PullEvent::tag_links_kept);
  }
  connection.execute(
      "DELETE FROM entity_tags WHERE entity_type = ? AND entity_id = ? AND tag_id NOT IN (SELECT value FROM json_each(?))",
      {content_type, item_id, json_list(tag_ids)});
  for (const auto& tag_id : tag_ids)
    connection.execute(
        "INSERT INTO entity_tags (id, tag_id, entity_type, entity_id) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (tag_id, entity_type, entity_id) DO NOTHING",
        {utils::new_id(), tag_id, content_type, item_id});
}

}  // namespace zoral::sync::items
