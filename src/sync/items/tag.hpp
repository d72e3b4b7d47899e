// A tag as it travels between devices: blob, row, deletion, and the tag links of the items that
// carry tags. A tag keeps one id and one stored `name` on every device: the blob carries both
// (`name` is the display name, `normalized_name` the stored name), and an item carries its tags
// both as display names (`tags`, what every device reads) and as the tags' own blobs
// (`tag_refs`), which are resolved by id first. When another local tag holds the incoming name,
// the smaller id of the two stays on every device, the other's links move to it, and the changes
// travel (also inside the applying scope).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_tag(database::Connection& connection, const database::Row& row);
void deserialize_tag(database::Connection& connection, const std::string& id, const Blob& blob);
// A pulled delete. Items changed here later than the deletion (by the incoming stamp) keep the
// tag: it stays with their links only, and its upsert is queued so that it comes back on every
// device. Otherwise it goes with its links (ON DELETE CASCADE); a missing id changes nothing.
void delete_tag(database::Connection& connection, const std::string& id);

// Display names of the tags on one item, in link order.
Blob _get_entity_tag_names(database::Connection& connection, const std::string& item_id,
                           std::string_view content_type);
// The blobs of the tags on one item, in link order.
Blob _get_entity_tag_refs(database::Connection& connection, const std::string& item_id,
                          std::string_view content_type);

// created_at and updated_at, then the tags' own blobs (`tag_refs`): how a tagged item's blob ends.
void end_tagged_blob(database::Connection& connection, Blob& blob, const database::Row& row,
                     std::string_view content_type);

// The tags an item blob names: display names from every sender; the tags' own blobs from
// senders that send them (nothing when the blob has no `tag_refs`); and by tag id, when the
// sender's link to the tag was set, where its blob says (a link set in this very version, or a
// sender that sends no stamps: none, the version's own stamp). Beside them, the tags this device
// linked to the item before it first arrived (the routes take any item id): read before the
// item is stored, so only for an item not here yet.
struct ItemTags {
  std::vector<std::string> names;
  std::optional<std::vector<Blob>> refs;
  std::map<std::string, std::string> link_stamps;
  std::vector<std::string> linked_before_arrival;
};
ItemTags read_item_tags(database::Connection& connection, const BlobFields& fields, const std::string& item_id,
                        std::string_view content_type);

// Makes the item's tag links exactly the named tags. By id when the blob carries the tags' own
// blobs: a tag this device holds is linked; one it deleted no earlier than the link was set
// is dropped; any other is stored from its blob (as a pulled tag would be) and queued, so that it
// travels. By name otherwise: names that normalise to nothing are skipped, a missing tag is
// created and queued. The tags linked before the item arrived stay, and the item is queued with
// them. Each such decision is counted (sync/pull_events).
void _resolve_tags(database::Connection& connection, const std::string& item_id, std::string_view content_type,
                   const ItemTags& tags);

}  // namespace zoral::sync::items
