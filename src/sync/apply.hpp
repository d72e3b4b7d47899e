// The sync item format, incoming half: one item from another device written into the local
// tables with our own statements (no push, no enrichment), rows updated in place, the full-text
// indexes kept up to date in the same transaction (through database/full_text.hpp). Owns
// note_links; writes the content tables, calendar events and settings.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "sync/item_format.hpp"

namespace zoral::sync {

// An item or blob value of the wrong kind; the message names the key. Nothing of the item is written.
class InvalidSyncItem : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// skipped: logged and nothing written (no blob, an unknown type or operation); counts as applied.
enum class ApplyResult { applied, skipped };

// Applies one pull item ({content_id, content_type, operation, blob}): an upsert through the
// type's deserializer (the item's content_id wins over the blob's), a delete through its deleter.
// Each item runs in a savepoint of the caller's transaction (its own transaction when the caller
// has none), so a failure leaves none of its writes. Raises InvalidSyncItem for a malformed
// item and whatever the database raises; nothing is handed to the push buffer.
ApplyResult apply_item(database::Connection& connection, const Blob& item);

// Deserializers: upsert the blob's row (in place, reviving a soft-deleted one) and its extras.
void deserialize_note(database::Connection& connection, const Blob& blob);
void deserialize_read(database::Connection& connection, const Blob& blob);
void deserialize_find(database::Connection& connection, const Blob& blob);
void deserialize_task(database::Connection& connection, const Blob& blob);
void deserialize_task_list(database::Connection& connection, const Blob& blob);
// Updates an event this device's calendar sync already has; any other is skipped.
void deserialize_event(database::Connection& connection, const Blob& blob);
void deserialize_person(database::Connection& connection, const Blob& blob);
void deserialize_folder(database::Connection& connection, const Blob& blob);
// A tag is its name: when another local tag holds the name, the smaller id of the two stays on
// every device, the other's links move to it, and the changes travel (also inside the applying scope).
void deserialize_tag(database::Connection& connection, const Blob& blob);
// Writes each preference by key (device-local keys and values that are not JSON text skipped).
void deserialize_settings(database::Connection& connection, const Blob& blob);

// Deleters: a missing id changes nothing.
void delete_note(database::Connection& connection, const std::string& id);
void delete_read(database::Connection& connection, const std::string& id);
void delete_find(database::Connection& connection, const std::string& id);
void delete_task(database::Connection& connection, const std::string& id);
// Its tasks become standalone tasks first.
void delete_task_list(database::Connection& connection, const std::string& id);
void delete_event(database::Connection& connection, const std::string& id);
void delete_person(database::Connection& connection, const std::string& id);
// Items of the folder's own kind move to the top level first.
void delete_folder(database::Connection& connection, const std::string& id);
void delete_tag(database::Connection& connection, const std::string& id);
void delete_settings(database::Connection& connection, const std::string& id);

// A mention of a person, and a reference to another note, as a note blob carries them.
struct NoteMention {
  std::optional<std::string> text;
  std::optional<std::string> person_id;
};
struct NoteReference {
  std::optional<std::string> text;
  std::optional<std::string> target_id;
  std::optional<std::string> target_type;
};

// Makes the item's tag links exactly the named tags, creating missing tags (not pushed); names
// that normalise to nothing are skipped.
void _resolve_tags(database::Connection& connection, const std::string& item_id, std::string_view content_type,
                   const std::vector<std::string>& names);
// Links the note to the mentioned people this device has and unlinks the others.
void _sync_note_mentions(database::Connection& connection, const std::string& note_id,
                         const std::vector<NoteMention>& mentions);
// The same for references to notes, in note_links.
void _sync_note_references(database::Connection& connection, const std::string& note_id,
                           const std::vector<NoteReference>& references);
// The rowid of the row with this id in one of the content tables; nothing when there is none.
std::optional<std::int64_t> _get_rowid(database::Connection& connection, std::string_view table,
                                       const std::string& id);

}  // namespace zoral::sync
