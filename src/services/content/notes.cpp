// Notes: reads, the unit of work of a creation or an edit (one transaction holding the note, its
// links, its follow-up task, their pushes and the note's full-text row), and the enrichment that
// follows the commit.
#include "services/content/notes.hpp"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <unordered_map>

#include "database/partial_update.hpp"
#include "database/schema_errors.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/content/content_rows.hpp"
#include "services/content/folders.hpp"
#include "services/content/tasks.hpp"
#include "services/index/fts.hpp"
#include "services/people/merging.hpp"
#include "services/people/people.hpp"
#include "services/people/person_interactions.hpp"
#include "sync/outbox.hpp"
#include "utils/ids.hpp"
#include "utils/parsing.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {
namespace {

using database::Connection;
using database::Params;
using database::Transaction;
using models::content::Note;
using models::people::PersonSummary;

// Keeps notes together with the rows that depend on them. A creation or a text edit writes the
// note first, then runs process_mentions over its text, queues the push and refreshes the
// full-text row, all before one commit; enrichment is requested only after it, and the answer is
// read back through get_note. Reads that answer whole notes go through query_notes, which maps the
// rows and lets with_people attach the linked people. Folder suggestions try the rule on related
// notes before a pending AI suggestion, and may create the folder they name.
const std::string kNoteType(models::content_types::note.name);
constexpr std::size_t kMentionWindow = 50;
constexpr const char* kMeetingNotesFolder = "Meeting Notes";

// Live people linked to each of the notes, in one query. The ids travel as one JSON array, so a
// list of any length binds one parameter (SQLite caps the number of parameters). CROSS JOIN
// keeps note_people outside, looked up by note id: with people outside, the planner may scan
// every person for a day of notes.
std::vector<NoteWithPeople> with_people(Connection& connection, std::vector<Note> notes) {
  // Keeps the order of the notes it is given; a note without live people gets an empty list. An id
  // must occur once in the input, because its list of people is moved out on first use.
  std::vector<NoteWithPeople> result;
  if (notes.empty()) return result;
  result.reserve(notes.size());
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& note : notes) ids.push_back(note.id);
  std::unordered_map<std::string, std::vector<models::people::PersonSummary>> people_of;
  for (const auto& row :
       connection.query("SELECT np.note_id, p.id, p.name FROM note_people np CROSS JOIN people p ON p.id = np.person_id"
                        " WHERE p.is_deleted = 0 AND np.note_id IN (SELECT value FROM json_each(?)) ORDER BY np.rowid",
                        {ids.dump()}))
    people_of[row["note_id"].as_text()].push_back({row["id"].as_text(), row["name"].as_text()});
  for (auto& note : notes) {
    // The lookup has to come before the push below, which moves the note and its id away.
    auto people = people_of.find(note.id);
    result.push_back({std::move(note), people == people_of.end() ? std::vector<models::people::PersonSummary>{}
                                                                 : std::move(people->second)});
  }
  return result;
}

// The notes of a select of Note::stored_columns(), in its order, with their people.
std::vector<NoteWithPeople> query_notes(Connection& connection, std::string_view sql, const Params& params) {
  std::vector<Note> notes;
  connection.for_each_row(sql, params, [&](const database::RowView& row) { notes.push_back(Note::from_columns(row)); });
  return with_people(connection, std::move(notes));
}

// Counts code points, not bytes: 200 two-byte letters take 400 bytes but count as 200. The limit
// is inclusive, so 199 is too short and 200 is enough.
bool long_enough_for_enrichment(const std::string& text) {
  return utils::code_point_length(text) >= kEnrichmentMinLength;
}

// The person a mention names: the editor's id (with that row's name, deleted or not; the id of
// a person merged away stands for the one it was merged into), else the live person of that
// exact name, created when there is none.
PersonSummary mentioned_person(Connection& connection, const utils::Mention& mention) {
  if (!mention.person_id) {
    auto person = people::get_or_create_person(connection, mention.name);
    return {person.base.id, person.name};
  }
  // Merges are followed before the name is read, so both the link and the name belong to the
  // person who remains. If no row has the id, the mention's own name is kept.
  auto person_id = people::merged_person_id(connection, *mention.person_id);
  auto row = connection.query_one("SELECT name FROM people WHERE id = ?", {person_id});
  return {std::move(person_id), row ? (*row)["name"].as_text() : mention.name};
}

// False when the store refuses the link: the person is linked already, or the id names nobody.
bool link_person(Connection& connection, const std::string& note_id, const PersonSummary& person,
                 const utils::Mention& mention) {
  // A refused insert undoes only its own statement in SQLite, so the surrounding transaction can
  // go on with the next mention. Any other database error is thrown on and stops the caller before
  // its commit.
  try {
    connection.execute("INSERT INTO note_people (note_id, person_id, mention_text, position) VALUES (?, ?, ?, ?)",
                       {note_id, person.id, mention.text, static_cast<std::int64_t>(mention.start)});
    return true;
  } catch (const SQLite::Exception& error) {
    if (error.getErrorCode() != SQLITE_CONSTRAINT) throw;
    return false;
  }
}

// An absent or empty text means no task. The task carries the note's id, so create_note calls this
// after the note's row is in.
void create_followup_task(Connection& connection, const std::string& note_id, const models::content::NoteCreate& note) {
  if (!note.followup_text || note.followup_text->empty()) return;
  models::content::TaskCreate task;
  task.text = *note.followup_text;
  task.due_date = note.followup_date;
  task.note_id = note_id;
  create_task(connection, task);
}

// A text edit replaces the note's links and interactions with those of the new text.
void relink_mentions(Connection& connection, const std::string& note_id, const std::string& text,
                     const std::string& day) {
  // The old links go first, because the insert in link_person is refused for a person already
  // linked and process_mentions then skips them. Take a text that named Ann and Bob and now names
  // Bob: without this delete Ann would stay linked, and Bob would lose his old interaction without
  // getting a new one.
  connection.execute("DELETE FROM note_people WHERE note_id = ?", {note_id});
  people::remove_interactions_for_content(connection, kNoteType, note_id);
  process_mentions(connection, note_id, text, day);
}

// The AI results describe the old text: suggestions, summaries and the summary columns go.
void forget_ai_results(Connection& connection, const std::string& note_id) {
  // The two AI tables may be absent, and each delete has its own guard so that one missing table
  // does not keep the other from being cleared. The summary columns belong to notes itself and are
  // updated without a guard.
  database::unless_schema_missing([&] {
    connection.execute("DELETE FROM ai_suggestions WHERE entity_type = 'note' AND entity_id = ?", {note_id});
  });
  database::unless_schema_missing(
      [&] { connection.execute("DELETE FROM ai_summaries WHERE entity_type = 'note' AND entity_id = ?", {note_id}); });
  connection.execute("UPDATE notes SET summary = NULL, ai_summary_short = NULL WHERE id = ?", {note_id});
}

// Turns the sent fields into column writes; a field that was not sent adds no write, so its column
// keeps its value. skip_ai is not a column: it only steers update_note.
std::vector<database::ColumnWrite> note_writes(const models::content::NoteUpdate& update) {
  std::vector<database::ColumnWrite> writes;
  database::add_if_sent(writes, "text", update.text);
  add_if_sent(writes, "title", update.title);
  add_if_sent(writes, "duration", update.duration);
  add_if_sent(writes, "location", update.location);
  add_if_sent(writes, "folder_id", update.folder_id);
  add_if_sent(writes, "is_pinned", update.is_pinned);
  add_if_sent(writes, "linked_event_id", update.linked_event_id);
  add_if_sent(writes, "meeting_id", update.meeting_id);
  return writes;
}

std::optional<models::content::MeetingNoteFolderSuggestion> ai_folder_suggestion(Connection& connection,
                                                                                 const std::string& note_id) {
  // Declared outside the guarded call, so a missing table leaves it empty and the result is simply
  // no suggestion.
  std::optional<database::Row> row;
  database::unless_schema_missing([&] {
    row = connection.query_one(
        "SELECT id, suggestion_value FROM ai_suggestions WHERE entity_type = 'note' AND entity_id = ?"
        " AND suggestion_type = 'folder' AND status = 'pending' LIMIT 1",
        {note_id});
  });
  const auto name = row ? (*row)["suggestion_value"].as_optional_text() : std::nullopt;
  if (!name) return std::nullopt;
  // The suggestion stores a folder name, not an id, so the name is resolved here, and a folder
  // that does not exist yet is created. The suggestion's own id travels along as the last field;
  // the count is 0 as no related notes were counted.
  const auto folder = get_or_create_folder_by_name(connection, *name, kNoteType);
  return models::content::MeetingNoteFolderSuggestion{folder.folder.base.id, folder.folder.name, "ai_suggested", 0,
                                                      (*row)["id"].as_text()};
}

// Ends inside its WHERE clause, so callers extend it with AND and must not add a second WHERE.
const std::string kLiveNotes = "SELECT " + Note::stored_columns() + " FROM notes WHERE is_deleted = 0";
// The instant a note's timestamp names: lists go newest first by it, not by the timestamp's text.
const std::string kTimestampInstant = utils::stored_instant_sql("timestamp", utils::Offsetless::local);

// A digest's text fields may be null or missing.
std::optional<std::string> digest_text(const nlohmann::json& digest, const char* key) {
  // A value of another kind counts as missing too: an id given as the number 7 yields nothing, not
  // "7".
  const auto value = digest.find(key);
  if (value == digest.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// Newest first by the instant each timestamp names, in two arms merged in that order: the
// timestamps with an offset (all that this program writes), read in order from the index on their
// instant, and those without one (imported wall times, local time), which no index can order as
// the zone may change, found through the index of such rows (migration 115).
std::vector<NoteWithPeople> list_notes(Connection& connection, const NoteQuery& query) {
  // A NULL source has to be read as 'manual' here: comparing NULL with != gives NULL in SQL, which
  // would drop the row from the list.
  std::string filters = " AND COALESCE(source, 'manual') != 'onboarding_preview'";
  Params params;
  if (query.date) {
    filters += " AND date = ?";
    params.emplace_back(*query.date);
  }
  // An empty folder id is compared like any other text, so it finds rows that store '' and not
  // those that store NULL.
  if (query.folder_id) {
    filters += " AND folder_id = ?";
    params.emplace_back(*query.folder_id);
  }
  // Both arms select the same columns, with the sort key after the stored ones so that those keep
  // their places. The arms test opposite conditions, so a note cannot come out of both.
  const auto arm = [&](utils::Offsetless rule, std::string_view carries_offset) {
    return fmt::format("SELECT {}, {} AS listed_at FROM notes WHERE is_deleted = 0 AND {}{}", Note::stored_columns(),
                       utils::stored_instant_sql("timestamp", rule), carries_offset, filters);
  };
  const auto with_offset = utils::carries_offset_sql("timestamp");
  // The limit and offset apply to the merged list, not to each arm: limit 50 with offset 50 skips
  // the 50 newest notes of both arms together.
  const auto sql = fmt::format("{} UNION ALL {} ORDER BY listed_at DESC LIMIT ? OFFSET ?",
                               arm(utils::Offsetless::utc, with_offset),
                               arm(utils::Offsetless::local, "NOT " + with_offset));
  // The filter text stands in both arms, so its values are bound twice, in the same order. With a
  // date and a folder the six values are date, folder, date, folder, limit, offset. A new filter
  // must add its text and its value together.
  Params both_arms = params;
  both_arms.insert(both_arms.end(), params.begin(), params.end());
  both_arms.emplace_back(query.limit);
  both_arms.emplace_back(query.offset);
  return query_notes(connection, sql, both_arms);
}

std::optional<NoteWithPeople> get_note(Connection& connection, const std::string& note_id) {
  auto notes = query_notes(connection, fmt::format("{} AND id = ?", kLiveNotes), {note_id});
  if (notes.empty()) return std::nullopt;
  return std::move(notes.front());
}

// The source is bound explicitly, so an absent one arrives as NULL and COALESCE turns it into
// 'manual'. The caller chooses day, timestamp and created_at separately; nothing here checks that
// they agree.
void insert_note(Connection& connection, const std::string& id, const models::content::NoteCreate& note,
                 const std::string& day, const std::string& timestamp, const std::string& created_at) {
  connection.execute(
      "INSERT INTO notes (id, text, title, date, timestamp, duration, location, folder_id, linked_event_id, meeting_id,"
      " source, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, COALESCE(?, 'manual'), ?)",
      {id, note.text, note.title, day, timestamp, note.duration, note.location, note.folder_id, note.linked_event_id,
       note.meeting_id, note.source, created_at});
}

// OR IGNORE covers a link that is already there, but not a foreign key failure, which SQLite still
// reports as an error where it enforces such keys.
void link_person_to_note(Connection& connection, const std::string& note_id, const std::string& person_id) {
  connection.execute("INSERT OR IGNORE INTO note_people (note_id, person_id) VALUES (?, ?)", {note_id, person_id});
}

std::vector<database::Row> get_mentioned_people(Connection& connection, const std::string& note_id) {
  return connection.query(
      "SELECT p.id, p.name, p.company FROM note_people AS np JOIN people AS p ON p.id = np.person_id"
      " WHERE np.note_id = ? AND p.is_deleted = 0 ORDER BY np.rowid",
      {note_id});
}

NoteWithPeople create_note(Connection& connection, const models::content::NoteCreate& note) {
  const auto now = utils::now_with_timezone();
  const std::string day = note.date.value_or(utils::format_iso(now).substr(0, 10));
  const std::string id = utils::new_id();
  {
    // The block closes the transaction before enrichment is requested. Inside it the note's row
    // comes first, since the mention links and the follow-up task refer to its id.
    Transaction transaction(connection);
    insert_note(connection, id, note, day, note.timestamp.value_or(utils::format_iso(now)), utils::format_iso(now));
    process_mentions(connection, id, note.text, day);
    create_followup_task(connection, id, note);
    sync::push_change(connection, id, kNoteType, sync::OP_UPSERT);
    index::sync_fts_in_change(connection, index::sync_note_fts, id);
    transaction.commit();
  }
  if (long_enough_for_enrichment(note.text)) request_enrichment(id, kNoteType, kEnrichAfterCreate);
  // The row was committed just above under this id, and the dereference relies on finding it live.
  return *get_note(connection, id);
}

void process_mentions(Connection& connection, const std::string& note_id, const std::string& text,
                      const std::optional<std::string>& note_day) {
  // Read once before the loop, so each interaction recorded in this pass carries the same summary.
  const auto summary = people::get_content_summary(connection, kNoteType, note_id);
  for (const auto& mention : utils::parse_mentions(text)) {
    const auto person = mentioned_person(connection, mention);
    // A refused link skips the rest of the step, so a person mentioned three times in one text
    // gets one interaction, with the context of the first mention.
    if (!link_person(connection, note_id, person, mention)) continue;
    people::update_interaction(connection, person.id, "mention");
    people::add_interaction(
        connection,
        {person.name, kNoteType, note_id, "mention", person.id, people::get_primary_email(connection, person.id),
         note_day, people::extract_context_around_position(text, mention.start, kMentionWindow), summary});
    people::mark_summary_stale(connection, person.id);
  }
}

std::optional<NoteWithPeople> update_note(Connection& connection, const std::string& note_id,
                                          const models::content::NoteUpdate& update) {
  // Read before any write: it shows that a live note exists, and it supplies the stored day under
  // which the new interactions are recorded, so they keep the note's date and not the day of the
  // edit.
  auto current = get_note(connection, note_id);
  if (!current) return std::nullopt;
  if (update.empty()) return current;
  // Any sent text is an edit, an empty one included: the old words and links must not outlive it.
  const bool text_edit = update.text.has_value();
  {
    Transaction transaction(connection);
    update_columns(connection, "notes", note_writes(update), note_id);
    if (text_edit) {
      relink_mentions(connection, note_id, update.text.value(), current->note.date);
      // With skip_ai the earlier AI results stay and no enrichment is requested further down,
      // while links, push and full-text row still follow the new text.
      if (!update.skip_ai) forget_ai_results(connection, note_id);
    }
    sync::push_change(connection, note_id, kNoteType, sync::OP_UPSERT);
    // Only a sent text or title refreshes the full-text row, a cleared title included; moving or
    // pinning a note leaves it alone.
    if (text_edit || update.title.present()) index::sync_fts_in_change(connection, index::sync_note_fts, note_id);
    transaction.commit();
  }
  // A text cut down to 150 characters loses its old AI results above and gets no new request here.
  if (text_edit && !update.skip_ai && long_enough_for_enrichment(update.text.value()))
    request_enrichment(note_id, kNoteType, kEnrichAfterEdit);
  return get_note(connection, note_id);
}

bool delete_note(Connection& connection, const std::string& note_id) {
  Transaction transaction(connection);
  // Leaves before the commit when no live note has the id, so no deletion is pushed either.
  if (!soft_delete(connection, "notes", note_id, index::delete_note_fts)) return false;
  drop_links_of_deleted_item(connection, models::content_types::note, note_id);
  sync::push_change(connection, note_id, kNoteType, sync::OP_DELETE);
  transaction.commit();
  return true;
}

// Each comparison yields 1 or 0, so the sums are counts: two work notes and one personal note give
// 2 and 1. If every type of a day is NULL the sums are NULL too and become 0. A day whose notes
// have other types is still listed, with 0 and 0.
std::vector<models::content::DayNotesCount> get_notes_count_by_date(Connection& connection, const std::string& first,
                                                                    const std::string& last) {
  std::vector<models::content::DayNotesCount> days;
  for (const auto& row : connection.query(
           "SELECT date, SUM(type = 'work') AS work_count, SUM(type = 'personal') AS personal_count FROM notes"
           " WHERE is_deleted = 0 AND date >= ? AND date <= ? GROUP BY date ORDER BY date",
           {first, last}))
    days.push_back({row["date"].as_text(), row["work_count"].as_optional_int().value_or(0),
                    row["personal_count"].as_optional_int().value_or(0)});
  return days;
}

std::vector<std::string> get_dates_with_content(Connection& connection, const std::optional<std::string>& folder_id,
                                                std::int64_t limit) {
  return dates_with_content(connection, "notes", "date", "1", folder_id, limit);
}

// Has no limit and, unlike list_notes, does not leave out notes by their source.
std::vector<NoteWithPeople> get_notes_for_event(Connection& connection, const std::string& event_id) {
  return query_notes(connection, fmt::format("{} AND linked_event_id = ? ORDER BY {} DESC", kLiveNotes, kTimestampInstant),
                     {event_id});
}

std::vector<NoteWithPeople> get_notes_for_meeting(Connection& connection, const std::string& meeting_id) {
  return query_notes(connection, fmt::format("{} AND meeting_id = ? ORDER BY {} DESC", kLiveNotes, kTimestampInstant),
                     {meeting_id});
}

std::optional<NoteWithPeople> get_note_for_meeting_or_event(Connection& connection,
                                                            const std::optional<std::string>& meeting_id,
                                                            const std::optional<std::string>& event_id) {
  // The lists come newest first, so the front is the answer. A meeting without live notes falls
  // through to the event, and with neither id nothing is found.
  if (meeting_id)
    if (auto notes = get_notes_for_meeting(connection, *meeting_id); !notes.empty()) return std::move(notes.front());
  if (event_id)
    if (auto notes = get_notes_for_event(connection, *event_id); !notes.empty()) return std::move(notes.front());
  return std::nullopt;
}

// EXISTS gives exactly one row, 0 or 1, which is why the result is used without a check. NULL and
// '' both mean no folder; the folder row itself is not looked up.
bool has_user_used_note_folders(Connection& connection) {
  return connection
             .query_one(
                 "SELECT EXISTS (SELECT 1 FROM notes WHERE is_deleted = 0 AND folder_id IS NOT NULL"
                 " AND folder_id != '') AS used")
             ->
             operator[]("used")
             .as_int() != 0;
}

std::optional<models::content::MeetingNoteFolderSuggestion> get_meeting_note_folder_suggestion(
    Connection& connection, const std::string& note_id, const std::optional<std::string>& event_id,
    const std::optional<std::string>& meeting_id) {
  if (!event_id && !meeting_id) return std::nullopt;
  // The note itself is left out, so its own folder cannot count as evidence. Each id is bound
  // twice, for its NULL test and its comparison, and the LEFT JOIN keeps a group whose folder row
  // is gone. Three related notes in one folder give a single group with a count of 3.
  const auto groups = connection.query(
      "SELECT n.folder_id, f.name, COUNT(*) AS notes FROM notes n LEFT JOIN folders f ON f.id = n.folder_id"
      " WHERE n.is_deleted = 0 AND n.id != ? AND n.folder_id IS NOT NULL AND n.folder_id != ''"
      " AND ((? IS NOT NULL AND n.linked_event_id = ?) OR (? IS NOT NULL AND n.meeting_id = ?))"
      " GROUP BY n.folder_id",
      {note_id, event_id, event_id, meeting_id, meeting_id});
  if (groups.size() == 1) {
    const auto& group = groups.front();
    // A folder id that names no folder row has no name to offer.
    if (group["name"].is_null()) return std::nullopt;
    return models::content::MeetingNoteFolderSuggestion{group["folder_id"].as_text(), group["name"].as_text(),
                                                        "same_event", group["notes"].as_int(), std::nullopt};
  }
  // Two or more folders among the related notes give no clear answer. With no group at all, the
  // default folder is offered, and created if needed, only while no live note is in a folder.
  if (!groups.empty() || has_user_used_note_folders(connection)) return std::nullopt;
  const auto folder = get_or_create_folder_by_name(connection, kMeetingNotesFolder, kNoteType);
  return models::content::MeetingNoteFolderSuggestion{folder.folder.base.id, folder.folder.name, "first_meeting", 0,
                                                      std::nullopt};
}

std::optional<models::content::MeetingNoteFolderSuggestion> suggest_note_folder(Connection& connection,
                                                                                const Note& note) {
  // An empty folder id counts as no folder, as in has_user_used_note_folders.
  if (note.folder_id && !note.folder_id->empty()) return std::nullopt;
  // The rule runs first and ends the search when it answers, so a folder named by the AI is not
  // created needlessly.
  if (auto suggestion = get_meeting_note_folder_suggestion(connection, note.id, note.linked_event_id, note.meeting_id))
    return suggestion;
  return ai_folder_suggestion(connection, note.id);
}

std::string create_note_from_digest(Connection& connection, const nlohmann::json& digest) {
  // Formatted without an offset, so the text is bare local wall time. list_notes therefore finds
  // the note through its second arm, which reads such timestamps as local time.
  const auto now = utils::format_iso({utils::now_with_timezone().local, std::nullopt});
  const std::string id = utils::new_id();
  Transaction transaction(connection);
  // Missing content becomes an empty text, while a missing headline or id is stored as NULL.
  connection.execute(
      "INSERT INTO notes (id, text, title, date, timestamp, created_at, source, source_id)"
      " VALUES (?, ?, ?, ?, ?, ?, 'digest', ?)",
      {id, digest_text(digest, "content").value_or(""), digest_text(digest, "headline"), now.substr(0, 10), now, now,
       digest_text(digest, "id")});
  // Runs before the commit, so the note and its full-text row are stored together.
  index::sync_note_fts(connection, id);
  transaction.commit();
  return id;
}

}  // namespace zoral::services::content
