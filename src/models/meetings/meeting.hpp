// The records of recorded meetings: the bodies of the meeting routes (create, update, complete,
// process, speaker binding) and the replies (a meeting, its participants, both with its
// suggestions). Pure conversions between rows, bodies and JSON.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/meetings/suggestion.hpp"
#include "models/record_fields.hpp"

namespace zoral::database {
class RowView;
}

namespace zoral::models::meetings {

struct Attendee {
  std::string email;
  std::string name;
  bool is_organizer = false;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("email", &Attendee::email).required("name", &Attendee::name).optional("is_organizer", &Attendee::is_organizer);
  }
};

struct MeetingCreate {
  std::string id;
  std::optional<std::string> calendar_event_id;
  std::string title;
  std::string started_at;
  std::optional<std::string> source_app;
  std::vector<Attendee> attendees;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("id", &MeetingCreate::id).optional("calendar_event_id", &MeetingCreate::calendar_event_id);
    in.required("title", &MeetingCreate::title).required("started_at", &MeetingCreate::started_at);
    in.optional("source_app", &MeetingCreate::source_app).optional_items("attendees", &MeetingCreate::attendees);
  }
  static MeetingCreate parse(const nlohmann::json& body);
};

// A null or absent field is left alone; an empty text is written.
struct MeetingUpdate {
  std::optional<std::string> title;
  std::optional<std::string> user_notes;

  bool empty() const { return !title && !user_notes; }
  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("title", &MeetingUpdate::title).optional("user_notes", &MeetingUpdate::user_notes);
  }
  static MeetingUpdate parse(const nlohmann::json& body);
};

// `audio_data` is required and checked to be text, then dropped: nothing of it is stored.
struct MeetingComplete {
  std::string ended_at;
  double duration_seconds = 0;
  std::string audio_file_path;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("ended_at", &MeetingComplete::ended_at, datetime_text_rule())
        .required("duration_seconds", &MeetingComplete::duration_seconds, duration_seconds_rule());
    in.required("audio_file_path", &MeetingComplete::audio_file_path).checked("audio_data", any_value<std::string>());
  }

  static MeetingComplete parse(const nlohmann::json& body);
};

struct MeetingProcessRequest {
  std::string transcript;
  double audio_duration_seconds = 0;
  nlohmann::json diarization_data;  // an object or null, passed on unchanged
  std::optional<std::string> deepgram_request_id;
  std::optional<std::string> user_notes;  // editor HTML

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("transcript", &MeetingProcessRequest::transcript)
        .required("audio_duration_seconds", &MeetingProcessRequest::audio_duration_seconds, duration_seconds_rule());
    in.optional("diarization_data", &MeetingProcessRequest::diarization_data, object_rule())
        .optional("deepgram_request_id", &MeetingProcessRequest::deepgram_request_id)
        .optional("user_notes", &MeetingProcessRequest::user_notes);
  }
  static MeetingProcessRequest parse(const nlohmann::json& body);
};

struct SpeakerUpdate {
  std::string email;
  std::string name;
  std::string confidence = "manual";

  // `speaker_label` is checked but not kept: the path's label is the one stored.
  template <class Fields>
  static void body_fields(Fields& in) {
    in.checked("speaker_label", any_value<std::string>())
        .required("email", &SpeakerUpdate::email)
        .required("name", &SpeakerUpdate::name)
        .optional("confidence", &SpeakerUpdate::confidence);
  }
  static SpeakerUpdate parse(const nlohmann::json& body);
};

struct Meeting {
  std::string id;
  std::optional<std::string> calendar_event_id;
  std::string title;
  std::optional<std::string> suggested_title;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<double> duration_seconds;
  std::string processing_status;
  std::optional<std::string> processing_error;
  std::optional<std::string> transcript;
  std::optional<std::string> executive_summary;
  std::optional<std::string> detailed_minutes;
  std::optional<std::string> user_notes;
  std::optional<std::string> audio_file_path;
  std::optional<std::string> source_app;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool is_deleted = false;

  // The stored columns a meeting is read from, as a select list ("id, calendar_event_id, ..."),
  // in the order from_columns reads them.
  static const std::string& stored_columns();
  // The meeting from the current row of a select whose result columns begin with stored_columns(),
  // each text copied once from the statement: summaries and minutes run to kilobytes in every row
  // of a list.
  static Meeting from_columns(const database::RowView& row);  // row_to_meeting
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("calendar_event_id", calendar_event_id)("title", title)("suggested_title", suggested_title);
    out("started_at", started_at)("ended_at", ended_at)("duration_seconds", duration_seconds);
    out("processing_status", processing_status)("processing_error", processing_error)("transcript", transcript);
    out("executive_summary", executive_summary)("detailed_minutes", detailed_minutes)("user_notes", user_notes);
    out("audio_file_path", audio_file_path)("source_app", source_app)("created_at", created_at);
    out("updated_at", updated_at)("is_deleted", is_deleted);
  }
  nlohmann::ordered_json to_json() const;
};

struct MeetingParticipant {
  std::int64_t id = 0;
  std::string meeting_id;
  std::string email;
  std::string name;
  bool is_organizer = false;
  std::optional<std::string> speaker_label;
  std::optional<std::string> identification_confidence;
  std::optional<std::string> identification_evidence;

  static MeetingParticipant from_row(const database::Row& row);  // row_to_participant
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("meeting_id", meeting_id)("email", email)("name", name)("is_organizer", is_organizer);
    out("speaker_label", speaker_label)("identification_confidence", identification_confidence);
    out("identification_evidence", identification_evidence);
  }
  nlohmann::ordered_json to_json() const;
};

struct MeetingWithDetails {
  Meeting meeting;
  std::vector<MeetingParticipant> participants;
  std::vector<MeetingSuggestion> suggestions;

  template <class Fields>
  void fields(Fields& out) const {
    out.splice(meeting)("participants", participants)("suggestions", suggestions);
  }
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::meetings
