// A note as it travels between devices: its blob from the local row, the row (with its tags,
// mentions, references and full-text entry) from a blob, and its deletion.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sync/items/blob.hpp"

namespace zoral::sync::items {

Blob serialize_note(database::Connection& connection, const database::Row& row);
// Upserts the note in place (reviving a soft-deleted one); its body keeps only the editor's markup.
void deserialize_note(database::Connection& connection, const std::string& id, const Blob& blob);
// A missing id changes nothing.
void delete_note(database::Connection& connection, const std::string& id);

// A mention of a person, and a reference to another note, as a note blob carries them.
struct NoteMention {
  std::optional<std::string> text;
  std::optional<std::string> person_id;
  database::Value position;  // where the mention starts in the note's text; null when not sent
};
struct NoteReference {
  std::optional<std::string> text;
  std::optional<std::string> target_id;
  std::optional<std::string> target_type;
};

// {text, person_id, position} per note_people row of the note, in stored order, then those of
// the mentions still waiting for their person (see _link_waiting_mentions).
Blob _get_note_mentions(database::Connection& connection, const std::string& note_id);
// {text, target_id, target_type "note"} per note_links row of the note.
Blob _get_note_references(database::Connection& connection, const std::string& note_id);
// Links the note to the mentioned people this device has, with the sender's text and position,
// and unlinks the others. A mention of a person this device does not hold yet waits for them.
void _sync_note_mentions(database::Connection& connection, const std::string& note_id,
                         const std::vector<NoteMention>& mentions);
// Links the person, just arrived, to the live notes whose mentions of them were waiting.
void _link_waiting_mentions(database::Connection& connection, const std::string& person_id);
// The same for references to notes, in note_links.
void _sync_note_references(database::Connection& connection, const std::string& note_id,
                           const std::vector<NoteReference>& references);

}  // namespace zoral::sync::items
