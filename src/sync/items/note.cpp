// The note format: one row of notes with its tags, note_people mentions and note_links references.
#include "sync/items/note.hpp"

#include <set>

#include "extractor/sanitizer.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/index/fts.hpp"
#include "services/people/merging.hpp"
#include "sync/items/folder.hpp"
#include "sync/items/tag.hpp"
#include "utils/ids.hpp"

namespace zoral::sync::items {
namespace {

namespace types = models::content_types;

using database::Connection;
using database::Row;
using database::Value;

// Turns a notes row into a blob, and a received blob back into the row and the tables that hang on
// it. On the way in the blob's members are read first; then the row, tags, mentions, references
// and full-text entry are written, all under the note's id. Mentions are split over two tables:
// note_people for people this device has, sync_pending_mentions for those still to come. The
// person format moves the second into the first when a person arrives or is merged away.
// Serializing reads both, so a waiting mention still travels on.
const Upsert kNoteUpsert{UpsertShape{types::note.table,
                                     {{"title"},
                                      {"text", "''"},
                                      {"folder_id"},
                                      {"is_pinned", "0"},
                                      {"source", "'manual'"},
                                      {"created_at"},
                                      {"updated_at"},
                                      {"date", std::nullopt, true},
                                      {"timestamp", std::nullopt, true}},
                                     types::note.soft_delete}};

// Note HTML from another device is outside HTML: only the markup the note editor writes stays.
// Text without a "<" holds no markup and is kept exactly.
Value clean_note_body(const Value& body) {
  // A null body also returns here, so as_text is reached only for text. The test is for the bare
  // character: "a > b" is returned as it is, while "a < b" goes through the sanitizer although it
  // holds no tag.
  if (!body.is_text() || body.as_text().find('<') == std::string::npos) return body;
  return extractor::sanitize_html(body.as_text(), {}, extractor::SanitizeProfile::note);
}

// A missing member becomes null instead of raising, so a mention without a person_id is still
// read; _sync_note_mentions passes over it later.
NoteMention read_mention(const Blob& element, const std::string& where) {
  const BlobFields fields(element, where);
  return {fields.text("text", nullptr).as_optional_text(), fields.text("person_id", nullptr).as_optional_text(),
          fields.number("position", nullptr)};
}

// A reference without a target_type is read as having none, which never equals the note type's
// name, so _sync_note_references skips it.
NoteReference read_reference(const Blob& element, const std::string& where) {
  const BlobFields fields(element, where);
  return {fields.text("text", nullptr).as_optional_text(), fields.text("target_id", nullptr).as_optional_text(),
          fields.text("target_type", nullptr).as_optional_text()};
}

// The mentions as this device links them: a mention of a person merged away (here, or on the
// device whose merge arrived) names the person it went into, unless the note names that person
// too, whose own mention then stands, as a merge keeps it.
std::vector<NoteMention> mentions_as_linked_here(Connection& connection, const std::vector<NoteMention>& mentions) {
  // Holds the ids as they were sent, collected before any is replaced, so the result does not
  // depend on the order of the mentions.
  std::set<std::string> named;
  for (const auto& mention : mentions)
    if (mention.person_id) named.insert(*mention.person_id);
  std::vector<NoteMention> linked;
  for (NoteMention mention : mentions) {
    if (mention.person_id && !mention.person_id->empty()) {
      std::string kept = services::people::merged_person_id(connection, *mention.person_id);
      // With A merged into B, a note that mentions both keeps only B's own mention. If it mentions
      // A alone, that mention stays, with its text and position, and names B.
      if (kept != *mention.person_id && named.contains(kept)) continue;
      mention.person_id = std::move(kept);
    }
    linked.push_back(std::move(mention));
  }
  return linked;
}

}  // namespace

// The date and timestamp columns need not travel, as deserialize_note derives both from
// created_at.
Blob serialize_note(Connection& connection, const Row& row) {
  const std::string& id = row["id"].as_text();
  Blob blob = {{"content_id", id},
               {"title", nullable_text(row, "title")},
               {"body", text_or(row, "text")},
               {"body_format", "plaintext"},
               {"mentions", _get_note_mentions(connection, id)},
               {"references", _get_note_references(connection, id)},
               {"folder_id", nullable_text(row, "folder_id")},
               {"tags", _get_entity_tag_names(connection, id, types::note.name)},
               {"is_pinned", flag(row, "is_pinned")},
               {"source", text_or(row, "source", "manual")}};
  end_tagged_blob(connection, blob, row, types::note.name);
  return blob;
}

void deserialize_note(Connection& connection, const std::string& id, const Blob& blob) {
  const BlobFields fields(blob, "note blob");
  // Read once because it fills three columns. The date and timestamp derived from it are
  // insert-only in kNoteUpsert, so a note already here keeps its own.
  const Value created_at = fields.time("created_at");
  const NamedValues row = {{"title", fields.text("title")},
                           {"text", clean_note_body(fields.text("body"))},
                           {"folder_id", folder_unless_deleted_here(connection, fields.text("folder_id", nullptr))},
                           {"is_pinned", fields.flag("is_pinned")},
                           {"source", fields.text("source", "sync")},
                           {"created_at", created_at},
                           {"updated_at", fields.time("updated_at")},
                           {"date", local_day(created_at)},
                           {"timestamp", created_at}};
  // Tags, mentions and references are parsed ahead of the upsert, so that a member of the wrong
  // kind raises while the note is still unwritten.
  const ItemTags tags = read_item_tags(connection, fields, id, types::note.name);
  const auto mentions = fields.list("mentions", read_mention);
  const auto references = fields.list("references", read_reference);

  // The row goes first, as the links and the full-text entry belong to a note that must exist by
  // then.
  kNoteUpsert.run(connection, id, row);
  _resolve_tags(connection, id, types::note.name, tags);
  _sync_note_mentions(connection, id, mentions);
  _sync_note_references(connection, id, references);
  services::index::sync_note_fts(connection, id);
}

void delete_note(Connection& connection, const std::string& id) {
  soft_delete_indexed(connection, types::note.table, id);
  services::content::drop_links_of_deleted_item(connection, types::note, id);
  // Nothing is left to link when the person arrives later. If the note is revived,
  // _sync_note_mentions fills the list again from the blob.
  connection.execute("DELETE FROM sync_pending_mentions WHERE note_id = ?", {id});
}

// The waiting column sorts linked mentions ahead of waiting ones, and rowid orders each group:
// linked rows 4 and 9 and waiting row 2 come out as 4, 9, 2.
Blob _get_note_mentions(Connection& connection, const std::string& note_id) {
  Blob mentions = Blob::array();
  connection.for_each_row(
      "SELECT mention_text, person_id, position FROM ("
      " SELECT 0 AS waiting, rowid AS n, mention_text, person_id, position FROM note_people WHERE note_id = ?1"
      " UNION ALL SELECT 1, rowid, mention_text, person_id, position FROM sync_pending_mentions WHERE note_id = ?1)"
      " ORDER BY waiting, n",
      {note_id}, [&](const database::RowView& row) {
        // A null position is sent as null, which keeps "not sent" apart from 0, the start of the
        // text.
        mentions.push_back({{"text", nullable_text(row, 0)},
                            {"person_id", row.text(1)},
                            {"position", row.is_null(2) ? Blob(nullptr) : Blob(row.integer(2))}});
      });
  return mentions;
}

Blob _get_note_references(Connection& connection, const std::string& note_id) {
  Blob references = Blob::array();
  connection.for_each_row(
      "SELECT mention_text, target_note_id FROM note_links WHERE source_note_id = ? ORDER BY rowid", {note_id},
      [&](const database::RowView& row) {
        references.push_back({{"text", nullable_text(row, 0)}, {"target_id", row.text(1)}, {"target_type", types::note.name}});
      });
  return references;
}

void _sync_note_mentions(Connection& connection, const std::string& note_id, const std::vector<NoteMention>& sent) {
  // Ids are mapped before they are compared with stored rows; otherwise the delete below would
  // drop the link to the person kept by a merge.
  const std::vector<NoteMention> mentions = mentions_as_linked_here(connection, sent);
  std::vector<std::string> people;
  for (const auto& mention : mentions)
    if (mention.person_id && !mention.person_id->empty()) people.push_back(*mention.person_id);
  // An empty list makes NOT IN true for every row, so a note without mentions loses all its links.
  // Rows that stay keep their rowid, and with it their place in the next blob.
  connection.execute("DELETE FROM note_people WHERE note_id = ? AND person_id NOT IN (SELECT value FROM json_each(?))",
                     {note_id, json_list(people)});
  // The waiting list is rebuilt from this blob, so a mention the sender removed cannot be linked
  // later.
  connection.execute("DELETE FROM sync_pending_mentions WHERE note_id = ?", {note_id});
  for (const auto& mention : mentions) {
    if (!mention.person_id || mention.person_id->empty()) continue;
    const database::Params values{note_id, *mention.person_id, mention.text.value_or(""), mention.position};
    // The EXISTS test inserts nothing for an absent person. On a conflict the row is updated only
    // if something differs; IS NOT also compares nulls, so a position going from null to 5 counts
    // as a change, which <> would miss.
    const int linked = connection.execute(
        "INSERT INTO note_people (note_id, person_id, mention_text, position)"
        " SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM people WHERE id = ?2)"
        " ON CONFLICT (note_id, person_id) DO UPDATE SET mention_text = excluded.mention_text,"
        " position = excluded.position"
        " WHERE mention_text IS NOT excluded.mention_text OR position IS NOT excluded.position",
        values);
    // Zero rows has two meanings: the person is absent, or the link already holds these very
    // values. Only the first may wait, hence the second query.
    if (linked == 0 && !connection.query_one("SELECT 1 FROM people WHERE id = ?", {*mention.person_id}))
      connection.execute(
          "INSERT OR REPLACE INTO sync_pending_mentions (note_id, person_id, mention_text, position) VALUES (?, ?, ?, ?)",
          values);
  }
}

// The person's row must be written before this call, as deserialize_person does. A link the note
// already has wins over the waiting one.
void _link_waiting_mentions(Connection& connection, const std::string& person_id) {
  connection.execute(
      "INSERT INTO note_people (note_id, person_id, mention_text, position)"
      " SELECT note_id, person_id, mention_text, position FROM sync_pending_mentions"
      " WHERE person_id = ? AND note_id IN (SELECT id FROM notes WHERE is_deleted = 0) ORDER BY rowid"
      " ON CONFLICT (note_id, person_id) DO NOTHING",
      {person_id});
  // Clears the rows that were not linked too: those of deleted notes and those whose note already
  // had the link.
  connection.execute("DELETE FROM sync_pending_mentions WHERE person_id = ?", {person_id});
}

void _redirect_waiting_mentions(Connection& connection, const std::string& from, const std::string& to) {
  // A note waiting for both people keeps the row of `to`, so the update below cannot give it two
  // rows for one person. The two ids must differ: with equal ids each row would match itself as
  // the kept one and be deleted.
  connection.execute(
      "DELETE FROM sync_pending_mentions AS moved WHERE person_id = ?2 AND EXISTS (SELECT 1 FROM sync_pending_mentions"
      " AS kept WHERE kept.person_id = ?1 AND kept.note_id = moved.note_id)",
      {to, from});
  connection.execute("UPDATE sync_pending_mentions SET person_id = ?1 WHERE person_id = ?2", {to, from});
  // If `to` is not here yet, the rows go on waiting under the new id until that person arrives.
  if (connection.query_one("SELECT 1 FROM people WHERE id = ?", {to})) _link_waiting_mentions(connection, to);
}

void _sync_note_references(Connection& connection, const std::string& note_id,
                           const std::vector<NoteReference>& references) {
  std::vector<std::string> targets;
  for (const auto& reference : references)
    if (reference.target_id && !reference.target_id->empty() && reference.target_type == types::note.name)
      targets.push_back(*reference.target_id);
  // Links to targets still named are left alone and keep their id and order; an empty list removes
  // every link of the note.
  connection.execute(
      "DELETE FROM note_links WHERE source_note_id = ? AND target_note_id NOT IN (SELECT value FROM json_each(?))",
      {note_id, json_list(targets)});
  for (const auto& reference : references) {
    if (!reference.target_id || reference.target_id->empty() || reference.target_type != types::note.name) continue;
    // A target that is not in notes is skipped and, unlike a mention, does not wait. A
    // soft-deleted target still counts as present. A link that exists keeps its stored text.
    connection.execute(
        "INSERT INTO note_links (id, source_note_id, target_note_id, mention_text)"
        " SELECT ?, ?, ?, ? WHERE EXISTS (SELECT 1 FROM notes WHERE id = ?)"
        " ON CONFLICT (source_note_id, target_note_id) DO NOTHING",
        {utils::new_id(), note_id, *reference.target_id, reference.text.value_or(""), *reference.target_id});
  }
}

}  // namespace zoral::sync::items
