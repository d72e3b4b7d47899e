// The meetings store: recordings and their participants, the status moves of the routes, and the
// job that a hand-in of a transcript (process, reprocess) prepares for the processing. Owns the
// SQL of meetings and meeting_participants; reprocessing also clears meeting_suggestions.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "models/meetings/meeting.hpp"

namespace zoral::services::meetings {

using models::meetings::Meeting;
using models::meetings::MeetingWithDetails;

// A meeting with this id exists already.
class MeetingExists : public std::runtime_error {
 public:
  MeetingExists() : std::runtime_error("Meeting already exists") {}
};

// A completion whose end lies before the meeting's start; nothing was stored.
class EndBeforeStart : public std::runtime_error {
 public:
  EndBeforeStart() : std::runtime_error("The end should not be before the start of the meeting") {}
};

// A reprocess that the meeting's state refuses; the text is the reply's detail.
class ReprocessRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JobAttendee {
  std::string email;
  std::string name;
};

// Everything the processing job of one hand-in needs; also what a retry keeps as metadata.
struct MeetingJob {
  std::string meeting_id;
  std::string transcript;
  double audio_duration_seconds = 0;
  nlohmann::json diarization_data;  // object or null
  std::vector<JobAttendee> attendees;
  std::string meeting_title;
  std::optional<std::string> deepgram_request_id;
  std::optional<std::string> started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> user_notes;
};

struct MeetingListQuery {
  std::int64_t limit = 50;
  std::int64_t offset = 0;
  bool include_deleted = false;
};

// Newest started_at first.
std::vector<Meeting> list_meetings(database::Connection& connection, const MeetingListQuery& query);
// Deleted meetings too; participants in insertion order, suggestions newest first.
std::optional<MeetingWithDetails> get_meeting_with_details(database::Connection& connection,
                                                           const std::string& meeting_id);
std::optional<Meeting> get_meeting(database::Connection& connection, const std::string& meeting_id);

// Status "recording", one participant per attendee, one commit. Throws MeetingExists.
Meeting create_meeting(database::Connection& connection, const models::meetings::MeetingCreate& create);
// Writes the fields that were sent (the caller refuses an empty update); nothing when unknown.
std::optional<Meeting> update_meeting(database::Connection& connection, const std::string& meeting_id,
                                      const models::meetings::MeetingUpdate& update);
// Stores the recording's end; a "recording" or "pending" meeting becomes "pending", any other
// keeps its status (a finished or running processing is never undone by a late completion).
// Nothing when unknown; throws EndBeforeStart when the end lies before the stored start.
std::optional<Meeting> complete_meeting(database::Connection& connection, const std::string& meeting_id,
                                        const models::meetings::MeetingComplete& complete);
// Soft delete, also of a deleted meeting; false when unknown.
bool delete_meeting(database::Connection& connection, const std::string& meeting_id);

// Marks the meeting "processing" with the transcript and answers the job; nothing when unknown.
std::optional<MeetingJob> begin_processing(database::Connection& connection, const std::string& meeting_id,
                                           const models::meetings::MeetingProcessRequest& request);
// Reruns a failed live meeting from what is stored: its suggestions go, its results are
// cleared. Nothing when no live meeting has the id; throws ReprocessRefused for the two refusals.
std::optional<MeetingJob> begin_reprocessing(database::Connection& connection, const std::string& meeting_id);

// Binds the label to the participant with this e-mail, or adds one; commits. False, with
// nothing stored, when no live meeting has the id.
bool update_speaker(database::Connection& connection, const std::string& meeting_id, const std::string& speaker_label,
                    const models::meetings::SpeakerUpdate& update);

// Sets "failed" with `error`; commits.
void mark_meeting_failed(database::Connection& connection, const std::string& meeting_id, const std::string& error);

}  // namespace zoral::services::meetings
