// Parsing of note bodies and the JSON of stored notes. Pure conversions; no database access.
#include "models/content/note.hpp"

#include "models/record_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/timezone.hpp"

namespace zoral::models::content {
namespace {

using http::BodyReader;
using nlohmann::ordered_json;

// An ISO 8601 date-time, rewritten to the stored form.
const TextRule& timestamp_rule() {
  static const TextRule rule = [](std::string& value) -> std::optional<http::ValidationIssue> {
    const auto parsed = utils::parse_datetime(value);
    if (!parsed) return http::ValidationIssue{http::Json(), "Input should be a valid datetime", "datetime_parsing"};
    value = utils::format_iso(*parsed, utils::ZeroOffset::numeric);
    return std::nullopt;
  };
  return rule;
}

}  // namespace

NoteCreate NoteCreate::parse(const http::Json& body) {
  BodyReader reader(body);
  NoteCreate note;
  note.text = reader.required<std::string>("text").value_or("");
  note.title = reader.optional<std::string>("title");
  note.date = apply_rule(reader, "date", reader.optional<std::string>("date"), date_rule());
  note.timestamp = apply_rule(reader, "timestamp", reader.optional<std::string>("timestamp"), timestamp_rule());
  note.duration = reader.optional<std::string>("duration");
  note.location = reader.optional<std::string>("location");
  note.folder_id = reader.optional<std::string>("folder_id");
  note.linked_event_id = reader.optional<std::string>("linked_event_id");
  note.meeting_id = reader.optional<std::string>("meeting_id");
  note.source = reader.optional<std::string>("source");
  note.followup_text = reader.optional<std::string>("followup_text");
  note.followup_date = apply_rule(reader, "followup_date", reader.optional<std::string>("followup_date"), date_rule());
  reader.finish();
  return note;
}

NoteUpdate NoteUpdate::parse(const http::Json& body) {
  BodyReader reader(body);
  NoteUpdate update;
  update.text = non_null_field<std::string>(reader, "text");
  update.title = reader.field<std::string>("title");
  update.duration = reader.field<std::string>("duration");
  update.location = reader.field<std::string>("location");
  update.folder_id = reader.field<std::string>("folder_id");
  update.is_pinned = non_null_field<bool>(reader, "is_pinned");
  update.linked_event_id = reader.field<std::string>("linked_event_id");
  update.meeting_id = reader.field<std::string>("meeting_id");
  update.skip_ai = reader.optional<bool>("skip_ai").value_or(false);
  reader.finish();
  return update;
}

bool NoteUpdate::empty() const {
  return !(text.present() || title.present() || duration.present() || location.present() || folder_id.present() ||
           is_pinned.present() || linked_event_id.present() || meeting_id.present());
}

Note Note::from_row(database::Row row) {
  Note note;
  note.id = take_text(row, "id").value_or("");
  note.created_at = datetime_column(row, "created_at");
  note.updated_at = datetime_column(row, "updated_at");
  note.text = take_text(row, "text").value_or("");
  note.title = take_text(row, "title");
  note.date = take_text(row, "date").value_or("");
  note.timestamp = datetime_column(row, "timestamp");
  note.duration = take_text(row, "duration");
  note.location = take_text(row, "location");
  note.type = take_text(row, "type");
  note.source = take_text(row, "source").value_or("manual");
  note.source_id = take_text(row, "source_id");
  note.source_metadata = take_text(row, "source_metadata");
  note.summary = take_text(row, "summary");
  note.parent_note_id = take_text(row, "parent_note_id");
  note.folder_id = take_text(row, "folder_id");
  note.linked_event_id = take_text(row, "linked_event_id");
  note.meeting_id = take_text(row, "meeting_id");
  note.is_pinned = flag_column(row, "is_pinned");
  note.is_archived = flag_column(row, "is_archived");
  note.is_deleted = flag_column(row, "is_deleted");
  note.deleted_at = datetime_column(row, "deleted_at");
  note.ai_summary_short = take_text(row, "ai_summary_short");
  return note;
}

ordered_json Note::to_json() const { return record_tree(*this); }

ordered_json NoteWithPeople::to_json() const { return record_tree(*this); }

ordered_json MeetingNoteFolderSuggestion::to_json() const {
  return {{"folder_id", folder_id},
          {"folder_name", folder_name},
          {"reason", reason},
          {"other_notes_count", other_notes_count},
          {"ai_suggestion_id", optional_json(ai_suggestion_id)}};
}

}  // namespace zoral::models::content
