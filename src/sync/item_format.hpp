// The sync item format, outgoing half: the per-type blobs built from local rows, the settings
// blob, the push item around a blob, and the time values inside them. Reads only; nothing here
// writes to the database.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "sync/constants.hpp"

namespace zoral::sync {

using Blob = nlohmann::ordered_json;

// The push item for one queued change: content_id, content_type, operation, blob (null for a
// delete), blob_version, device_timestamp. An upsert of a soft-deleted row travels as a delete
// (a blob carries no deletion flag). Nothing when the item cannot be built: an unknown type, a
// row that no longer exists, or a serializer failure (each logged).
std::optional<Blob> serialize_for_push(database::Connection& connection, const std::string& content_id,
                                       std::string_view content_type, std::string_view operation = OP_UPSERT);

// Blobs of one row each (the whole row, columns by name); the extras (tags, mentions,
// references, subtasks, contacts, meeting note, Google contact) are read through the same
// connection, one query each. They raise on a database error.
Blob serialize_note(database::Connection& connection, const database::Row& row);
Blob serialize_read(database::Connection& connection, const database::Row& row);
Blob serialize_find(database::Connection& connection, const database::Row& row);
Blob serialize_task(database::Connection& connection, const database::Row& row);
Blob serialize_task_list(database::Connection& connection, const database::Row& row);
Blob serialize_event(database::Connection& connection, const database::Row& row);
Blob serialize_person(database::Connection& connection, const database::Row& row);
Blob serialize_folder(database::Connection& connection, const database::Row& row);
Blob serialize_tag(database::Connection& connection, const database::Row& row);
// The whole settings table but the device-local keys.
Blob serialize_settings(database::Connection& connection);

using Serializer = Blob (*)(database::Connection&, const database::Row&);
// The serializer of a content type that has a table of its own; nullptr for settings and
// unknown types.
Serializer serializer_for(std::string_view content_type);

// A stored time as it travels: null for nothing or blank; white space trimmed; "Z" kept; the
// database clock's "YYYY-MM-DD HH:MM:SS" (UTC) gains "T" and "Z"; a date-time without a zone
// gains "Z"; an offset or a bare date is kept.
std::optional<std::string> _to_iso(const std::optional<std::string>& stored);
// The device clock in UTC: YYYY-MM-DDTHH:MM:SSZ.
std::string _now_iso();

// Display names of the tags on one item, in link order.
Blob _get_entity_tag_names(database::Connection& connection, const std::string& item_id,
                           std::string_view content_type);
// {text, person_id} per note_people row of the note, in stored order.
Blob _get_note_mentions(database::Connection& connection, const std::string& note_id);
// {text, target_id, target_type "note"} per note_links row of the note.
Blob _get_note_references(database::Connection& connection, const std::string& note_id);

}  // namespace zoral::sync
