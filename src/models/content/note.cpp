// Parsing of note bodies and the JSON of stored notes. Pure conversions; no database access.
#include "models/content/note.hpp"

#include "models/column_reader.hpp"
#include "models/body_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::content {

using nlohmann::ordered_json;

// A rule that both checks and rewrites: the text it is given is replaced in place, so the record
// holds the stored form as soon as the body is parsed.
const TextRule& note_timestamp_rule() {
  static const TextRule rule = {
      [](std::string& value) -> std::optional<http::ValidationIssue> {
        const auto parsed = utils::parse_datetime(value);
        if (!parsed) return http::ValidationIssue{http::Json(), "Input should be a valid datetime", "datetime_parsing"};
        // Reached only after a successful parse, so a refused text keeps the form it was sent in.
        value = utils::format_iso(*parsed, utils::ZeroOffset::numeric);
        return std::nullopt;
      },
      {{"format", "date-time"}}};
  return rule;
}

NoteCreate NoteCreate::parse(const http::Json& body) { return parse_body<NoteCreate>(body); }

NoteUpdate NoteUpdate::parse(const http::Json& body) { return parse_body<NoteUpdate>(body); }

// skip_ai is left out, as it names no column: a body with nothing but skip_ai counts as empty. A
// new stored field must be added to this list too.
bool NoteUpdate::empty() const {
  return !(text.present() || title.present() || duration.present() || location.present() || folder_id.present() ||
           is_pinned.present() || linked_event_id.present() || meeting_id.present());
}

// from_columns reads these 23 columns by place, 0 to 22, so a column added, removed or moved here
// needs the same change there. Columns a query appends after them start at place 23.
const std::string& Note::stored_columns() {
  static const std::string columns =
      "id, created_at, updated_at, text, title, date, timestamp, duration, location, type, source, source_id,"
      " source_metadata, summary, parent_note_id, folder_id, linked_event_id, meeting_id, is_pinned, is_archived,"
      " is_deleted, deleted_at, ai_summary_short";
  return columns;
}

// Reads in the order of stored_columns(); a braced list would too, but the fields' names show here.
Note Note::from_columns(const database::RowView& row) {
  // One statement per column keeps the readings in order. A reading out of step would mostly go
  // unnoticed, since one text column fits another's field just as well.
  ColumnReader read(row);
  Note note;
  note.id = read.text().value_or("");
  // The name serves only the error message; the column read is the next one, whatever name is
  // passed.
  note.created_at = read.datetime("created_at");
  note.updated_at = read.datetime("updated_at");
  note.text = read.text().value_or("");
  note.title = read.text();
  note.date = read.text().value_or("");
  note.timestamp = read.datetime("timestamp");
  note.duration = read.text();
  note.location = read.text();
  note.type = read.text();
  // NULL has to be turned into the default here, because this assignment overwrites the one set by
  // the struct.
  note.source = read.text().value_or("manual");
  note.source_id = read.text();
  note.source_metadata = read.text();
  note.summary = read.text();
  note.parent_note_id = read.text();
  note.folder_id = read.text();
  note.linked_event_id = read.text();
  note.meeting_id = read.text();
  note.is_pinned = read.flag();
  note.is_archived = read.flag();
  note.is_deleted = read.flag();
  note.deleted_at = read.datetime("deleted_at");
  note.ai_summary_short = read.text();
  return note;
}

ordered_json Note::to_json() const { return record_tree(*this); }

ordered_json NoteWithPeople::to_json() const { return record_tree(*this); }

ordered_json MeetingNoteFolderSuggestion::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::content
