// The notes service: notes and their mentions of people, day counts, folder suggestions and the
// note made from a digest. Owns the SQL of notes and note_people; runs the people, interaction,
// tasks and folders services inside a note's unit of work; keeps notes_fts current, queues every
// change's push inside its transaction and asks for enrichment of long texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/content/note.hpp"

namespace zoral::services::content {

using models::content::NoteWithPeople;

// Texts at least this long (in characters, markup included) are sent for enrichment.
inline constexpr std::size_t kEnrichmentMinLength = 200;
inline constexpr std::chrono::seconds kEnrichAfterCreate{10};
inline constexpr std::chrono::seconds kEnrichAfterEdit{30};

struct NoteQuery {
  std::optional<std::string> date;       // YYYY-MM-DD
  std::optional<std::string> folder_id;  // an empty text filters too
  std::int64_t limit = 50;
  std::int64_t offset = 0;
};

// Live notes except sample content, newest first by the instant each timestamp names.
std::vector<NoteWithPeople> list_notes(database::Connection& connection, const NoteQuery& query = {});
std::optional<NoteWithPeople> get_note(database::Connection& connection, const std::string& note_id);

// Stores the note, its mention links, its follow-up task and their pushes in one transaction;
// then indexes and asks for enrichment.
NoteWithPeople create_note(database::Connection& connection, const models::content::NoteCreate& note);

// The note's row alone, under `id` and dated `day`: no mentions, follow-up task, push, index or
// enrichment. An absent source is "manual". Commits nothing itself when the caller holds a
// transaction.
void insert_note(database::Connection& connection, const std::string& id, const models::content::NoteCreate& note,
                 const std::string& day, const std::string& timestamp, const std::string& created_at);

// Links the person to the note without the mention's text or place; a link that exists stays as
// it is. Records no interaction.
void link_person_to_note(database::Connection& connection, const std::string& note_id, const std::string& person_id);

// The live people linked to the note, in link order: rows of id, name and company.
std::vector<database::Row> get_mentioned_people(database::Connection& connection, const std::string& note_id);

// Links each person the text mentions to the note (first mention wins), stamps their last
// interaction, records the interaction and marks their summary stale. Commits nothing itself
// when the caller holds a transaction.
void process_mentions(database::Connection& connection, const std::string& note_id, const std::string& text,
                      const std::optional<std::string>& note_day);

// Nothing when no live note has the id. A body without fields writes and pushes nothing.
std::optional<NoteWithPeople> update_note(database::Connection& connection, const std::string& note_id,
                                          const models::content::NoteUpdate& update);
// Soft delete; false when no live note has the id. Links, interactions and tasks stay.
bool delete_note(database::Connection& connection, const std::string& note_id);

// Days from `first` to `last` (inclusive) that have live notes, with their work and personal counts.
std::vector<models::content::DayNotesCount> get_notes_count_by_date(database::Connection& connection,
                                                                    const std::string& first, const std::string& last);
// Distinct days of live notes, newest first; `folder_id` filters only when not empty.
std::vector<std::string> get_dates_with_content(database::Connection& connection,
                                                const std::optional<std::string>& folder_id, std::int64_t limit = 365);

std::vector<NoteWithPeople> get_notes_for_event(database::Connection& connection, const std::string& event_id);
std::vector<NoteWithPeople> get_notes_for_meeting(database::Connection& connection, const std::string& meeting_id);
// The newest note of the meeting when it has one, else the newest of the event.
std::optional<NoteWithPeople> get_note_for_meeting_or_event(database::Connection& connection,
                                                            const std::optional<std::string>& meeting_id,
                                                            const std::optional<std::string>& event_id);

bool has_user_used_note_folders(database::Connection& connection);
// The rule-based suggestion from the other notes of the same event or meeting.
std::optional<models::content::MeetingNoteFolderSuggestion> get_meeting_note_folder_suggestion(
    database::Connection& connection, const std::string& note_id, const std::optional<std::string>& event_id,
    const std::optional<std::string>& meeting_id);
// The folder to suggest for a note without one: by rule, else from a pending AI suggestion.
// May create the suggested folder.
std::optional<models::content::MeetingNoteFolderSuggestion> suggest_note_folder(database::Connection& connection,
                                                                                const models::content::Note& note);

// A note of source "digest" from the digest's `id`, `headline` and `content`; answers its id.
// No mentions, push, index or enrichment.
std::string create_note_from_digest(database::Connection& connection, const nlohmann::json& digest);

}  // namespace zoral::services::content
