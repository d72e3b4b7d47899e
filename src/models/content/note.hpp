// Request and reply records of notes: parsing (422 on bad input) and the JSON of stored notes
// (their fields listed once, models/reply_fields.hpp), day counts and folder suggestions. Pure
// conversions; no database access.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "models/people/person.hpp"
#include "utils/field.hpp"

namespace zoral::models::content {

// An ISO 8601 date-time, rewritten to the stored form.
const TextRule& note_timestamp_rule();

// Body of a new note. `date` is stored as YYYY-MM-DD, `timestamp` in its stored ISO 8601 form
// (fraction only when not 0, "Z" written +00:00).
struct NoteCreate {
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<std::string> timestamp;
  std::optional<std::string> duration;
  std::optional<std::string> location;
  std::optional<std::string> folder_id;
  std::optional<std::string> linked_event_id;
  std::optional<std::string> meeting_id;
  std::optional<std::string> source;
  std::optional<std::string> followup_text;
  std::optional<std::string> followup_date;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("text", &NoteCreate::text).optional("title", &NoteCreate::title);
    in.optional("date", &NoteCreate::date, date_rule()).optional("timestamp", &NoteCreate::timestamp, note_timestamp_rule());
    in.optional("duration", &NoteCreate::duration).optional("location", &NoteCreate::location);
    in.optional("folder_id", &NoteCreate::folder_id).optional("linked_event_id", &NoteCreate::linked_event_id);
    in.optional("meeting_id", &NoteCreate::meeting_id).optional("source", &NoteCreate::source);
    in.optional("followup_text", &NoteCreate::followup_text);
    in.optional("followup_date", &NoteCreate::followup_date, date_rule());
  }
  static NoteCreate parse(const http::Json& body);
};

// Partial update: sent keys are written, a null clears the column; `text` and `is_pinned`
// refuse null. `skip_ai` is never stored: it keeps the AI results through a text edit.
struct NoteUpdate {
  utils::Field<std::string> text;
  utils::Field<std::string> title;
  utils::Field<std::string> duration;
  utils::Field<std::string> location;
  utils::Field<std::string> folder_id;
  utils::Field<bool> is_pinned;
  utils::Field<std::string> linked_event_id;
  utils::Field<std::string> meeting_id;
  bool skip_ai = false;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.non_null("text", &NoteUpdate::text).clearable("title", &NoteUpdate::title);
    in.clearable("duration", &NoteUpdate::duration).clearable("location", &NoteUpdate::location);
    in.clearable("folder_id", &NoteUpdate::folder_id).non_null("is_pinned", &NoteUpdate::is_pinned);
    in.clearable("linked_event_id", &NoteUpdate::linked_event_id).clearable("meeting_id", &NoteUpdate::meeting_id);
    in.optional("skip_ai", &NoteUpdate::skip_ai);
  }
  static NoteUpdate parse(const http::Json& body);
  bool empty() const;
};

struct Note {
  std::string id;
  std::optional<utils::DateTime> created_at;
  std::optional<utils::DateTime> updated_at;
  std::string text;
  std::optional<std::string> title;
  std::string date;
  std::optional<utils::DateTime> timestamp;
  std::optional<std::string> duration, location, type;
  std::string source = "manual";
  std::optional<std::string> source_id, source_metadata, summary, parent_note_id, folder_id, linked_event_id,
      meeting_id;
  bool is_pinned = false;
  bool is_archived = false;
  bool is_deleted = false;
  std::optional<utils::DateTime> deleted_at;
  std::optional<std::string> ai_summary_short;

  // The stored columns a note is read from, as a select list ("id, created_at, ..."), in the
  // order from_columns reads them.
  static const std::string& stored_columns();
  // The note from the current row of a select whose result columns begin with stored_columns(),
  // each text copied once from the statement; throws std::invalid_argument on an unreadable time.
  static Note from_columns(const database::RowView& row);
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("created_at", created_at)("updated_at", updated_at)("text", text)("title", title)("date", date);
    out("timestamp", timestamp)("duration", duration)("location", location)("type", type)("source", source);
    out("source_id", source_id)("source_metadata", source_metadata)("summary", summary);
    out("parent_note_id", parent_note_id)("folder_id", folder_id)("linked_event_id", linked_event_id);
    out("meeting_id", meeting_id)("is_pinned", is_pinned)("is_archived", is_archived)("is_deleted", is_deleted);
    out("deleted_at", deleted_at)("ai_summary_short", ai_summary_short);
  }
  nlohmann::ordered_json to_json() const;
};

struct NoteWithPeople {
  Note note;
  std::vector<people::PersonSummary> people;

  template <class Fields>
  void fields(Fields& out) const {
    out.splice(note)("people", people);
  }
  nlohmann::ordered_json to_json() const;
};

struct DayNotesCount {
  std::string date;
  std::int64_t work_count = 0;
  std::int64_t personal_count = 0;

  template <class Fields>
  void fields(Fields& out) const {
    out("date", date)("work_count", work_count)("personal_count", personal_count);
  }
};

struct MeetingNoteFolderSuggestion {
  std::string folder_id;
  std::string folder_name;
  std::string reason;  // "first_meeting", "same_event" or "ai_suggested"
  std::int64_t other_notes_count = 0;
  std::optional<std::string> ai_suggestion_id;

  template <class Fields>
  void fields(Fields& out) const {
    out("folder_id", folder_id)("folder_name", folder_name)("reason", reason);
    out("other_notes_count", other_notes_count)("ai_suggestion_id", ai_suggestion_id);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::content
