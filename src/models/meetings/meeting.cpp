// Body parsing, row readers and JSON shapes of the meeting records.
#include "models/meetings/meeting.hpp"

#include "models/base.hpp"
#include "models/body_fields.hpp"
#include "models/column_reader.hpp"
#include "models/record_fields.hpp"
#include "models/reply_fields.hpp"

namespace zoral::models::meetings {
using nlohmann::ordered_json;

MeetingCreate MeetingCreate::parse(const nlohmann::json& body) { return parse_body<MeetingCreate>(body); }

MeetingUpdate MeetingUpdate::parse(const nlohmann::json& body) { return parse_body<MeetingUpdate>(body); }

MeetingComplete MeetingComplete::parse(const nlohmann::json& body) { return parse_body<MeetingComplete>(body); }

MeetingProcessRequest MeetingProcessRequest::parse(const nlohmann::json& body) {
  return parse_body<MeetingProcessRequest>(body);
}

SpeakerUpdate SpeakerUpdate::parse(const nlohmann::json& body) { return parse_body<SpeakerUpdate>(body); }

// The text is built on the first call and lives until the program ends, so callers may hold the
// reference. Its 18 names are matched by position with the reads in from_columns: a column added,
// removed or moved here needs the same change there.
const std::string& Meeting::stored_columns() {
  static const std::string columns =
      "id, calendar_event_id, title, suggested_title, started_at, ended_at, duration_seconds, processing_status,"
      " processing_error, transcript, executive_summary, detailed_minutes, user_notes, audio_file_path, source_app,"
      " created_at, updated_at, is_deleted";
  return columns;
}

// Reads in the order of stored_columns(); a braced list would too, but the fields' names show here.
Meeting Meeting::from_columns(const database::RowView& row) {
  // The reads name no column, so the order of the statements below is what binds values to fields.
  // Swapping two text reads would still compile and would exchange their contents without an
  // error.
  ColumnReader read(row);
  Meeting meeting;
  // Fields that are not optional turn NULL into an empty text, here and for title, started_at and
  // processing_status. The optional ones keep the difference between NULL and an empty text.
  meeting.id = read.text().value_or("");
  meeting.calendar_event_id = read.text();
  meeting.title = read.text().value_or("");
  meeting.suggested_title = read.text();
  meeting.started_at = read.text().value_or("");
  meeting.ended_at = read.text();
  // Stays optional, so a meeting without a stored duration is distinct from one of 0 seconds.
  meeting.duration_seconds = read.real();
  meeting.processing_status = read.text().value_or("");
  meeting.processing_error = read.text();
  meeting.transcript = read.text();
  meeting.executive_summary = read.text();
  meeting.detailed_minutes = read.text();
  meeting.user_notes = read.text();
  meeting.audio_file_path = read.text();
  meeting.source_app = read.text();
  meeting.created_at = read.text();
  meeting.updated_at = read.text();
  meeting.is_deleted = read.flag();
  return meeting;
}

ordered_json Meeting::to_json() const { return record_tree(*this); }

// Columns are looked up by name here, so unlike Meeting::from_columns this does not depend on the
// order of the select list.
MeetingParticipant MeetingParticipant::from_row(const database::Row& row) {
  MeetingParticipant participant;
  // A NULL id becomes 0, the same value a default-constructed participant has.
  participant.id = row["id"].as_optional_int().value_or(0);
  participant.meeting_id = text_column(row, "meeting_id").value_or("");
  participant.email = text_column(row, "email").value_or("");
  participant.name = text_column(row, "name").value_or("");
  participant.is_organizer = flag_column(row, "is_organizer");
  // The label and the two identification fields stay optional, so a participant with no stored
  // speaker label differs from one whose label is empty.
  participant.speaker_label = text_column(row, "speaker_label");
  participant.identification_confidence = text_column(row, "identification_confidence");
  participant.identification_evidence = text_column(row, "identification_evidence");
  return participant;
}

ordered_json MeetingParticipant::to_json() const { return record_tree(*this); }

// fields() splices the meeting in without giving it a key, so its own keys stand beside
// "participants" and "suggestions" rather than in a nested object.
ordered_json MeetingWithDetails::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::meetings
