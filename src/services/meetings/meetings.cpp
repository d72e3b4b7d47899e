// The meetings store: reads, the writes of the routes, and the hand-in of transcripts.
#include "services/meetings/meetings.hpp"

#include "models/base.hpp"
#include "services/meetings/suggestions.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::meetings {
namespace {

// Whether `ended_at` names an instant before `started_at`; times that do not parse are not compared.
bool ends_before(const std::string& started_at, const std::string& ended_at) {
  // A time that does not parse makes this false, so such a completion is let through. The
  // comparison is strict: with a start of 10:00, an end of 09:59 is before it, an end of 10:00 is
  // not.
  const auto start = utils::parse_datetime(started_at);
  const auto end = utils::parse_datetime(ended_at);
  return start && end && utils::to_instant(*end) < utils::to_instant(*start);
}

using database::Connection;
using database::Transaction;
using models::meetings::MeetingParticipant;

// Thrown as the text of a ReprocessRefused, which the routes show as the reply's detail, so the
// wording is visible outside.
constexpr const char* kReprocessNoTranscript = "No transcript stored for this meeting \u2014 cannot reprocess";

std::vector<MeetingParticipant> participants_of(Connection& connection, const std::string& meeting_id) {
  return models::records_from<MeetingParticipant>(
      connection.query("SELECT * FROM meeting_participants WHERE meeting_id = ? ORDER BY id", {meeting_id}));
}

// Reduces the participants to e-mail and name, in the order they were inserted; the organizer flag
// and speaker labels do not travel with a job.
std::vector<JobAttendee> job_attendees(Connection& connection, const std::string& meeting_id) {
  std::vector<JobAttendee> attendees;
  for (const auto& participant : participants_of(connection, meeting_id))
    attendees.push_back({participant.email, participant.name});
  return attendees;
}

// Opens no transaction of its own: create_meeting and update_speaker call it inside theirs, so the
// participant is stored or dropped together with the rest of that write. create_meeting leaves
// label and confidence out, since no speaker is known yet.
void insert_participant(Connection& connection, const std::string& meeting_id, const std::string& email,
                        const std::string& name, bool is_organizer, const std::optional<std::string>& label = {},
                        const std::optional<std::string>& confidence = {}) {
  connection.execute(
      "INSERT INTO meeting_participants (meeting_id, email, name, is_organizer, speaker_label,"
      " identification_confidence) VALUES (?, ?, ?, ?, ?, ?)",
      {meeting_id, email, name, is_organizer, label, confidence});
}

// The meetings of a select of Meeting::stored_columns(), in its order.
std::vector<Meeting> query_meetings(Connection& connection, const std::string& sql, const database::Params& params) {
  // Each row becomes a Meeting inside the callback, so no RowView is kept after the walk has moved
  // on.
  std::vector<Meeting> meetings;
  connection.for_each_row(sql, params,
                          [&](const database::RowView& row) { meetings.push_back(Meeting::from_columns(row)); });
  return meetings;
}

// The selects of meetings, their texts put together once.
const std::string kSelectMeetings = "SELECT " + Meeting::stored_columns() + " FROM meetings";
// These strings are built from one another when the program starts, in the order they stand here.
// kSelectMeetings has to stay above its users, or they would be put together from a string not yet
// constructed.
const std::string kMeetingById = kSelectMeetings + " WHERE id = ?";
// Continues the WHERE of kMeetingById with AND, so that text has to keep ending in a condition.
const std::string kLiveMeetingById = kMeetingById + " AND is_deleted = 0";
const std::string kMeetingsPage = kSelectMeetings + " ORDER BY started_at DESC LIMIT ? OFFSET ?";
const std::string kLiveMeetingsPage =
    kSelectMeetings + " WHERE is_deleted = 0 ORDER BY started_at DESC LIMIT ? OFFSET ?";

// `live_only` decides whether a soft-deleted meeting counts as found: get_meeting passes false,
// begin_reprocessing passes true.
std::optional<Meeting> read_meeting(Connection& connection, const std::string& meeting_id, bool live_only) {
  auto meetings = query_meetings(connection, live_only ? kLiveMeetingById : kMeetingById, {meeting_id});
  if (meetings.empty()) return std::nullopt;
  return std::move(meetings.front());
}

// Fills only what the stored meeting and its participants provide. The transcript, the audio
// duration and the user notes are left to begin_processing and begin_reprocessing, which take them
// from different sources.
MeetingJob job_for(Connection& connection, const Meeting& meeting) {
  MeetingJob job;
  job.meeting_id = meeting.id;
  job.attendees = job_attendees(connection, meeting.id);
  job.meeting_title = meeting.title;
  job.started_at = meeting.started_at;
  job.ended_at = meeting.ended_at;
  return job;
}

}  // namespace

// The parameters follow the placeholders, limit first and offset second: limit 50 with offset 50
// gives the 51st to the 100th meeting. Both page queries take the same two, so either text can be
// chosen here.
std::vector<Meeting> list_meetings(Connection& connection, const MeetingListQuery& query) {
  return query_meetings(connection, query.include_deleted ? kMeetingsPage : kLiveMeetingsPage,
                        {query.limit, query.offset});
}

std::optional<Meeting> get_meeting(Connection& connection, const std::string& meeting_id) {
  return read_meeting(connection, meeting_id, false);
}

std::optional<MeetingWithDetails> get_meeting_with_details(Connection& connection, const std::string& meeting_id) {
  // Holds one read transaction over the three selects, so the meeting, its participants and its
  // suggestions come from the same state even if another connection writes in between.
  database::ReadTransaction snapshot(connection);
  auto meeting = get_meeting(connection, meeting_id);
  if (!meeting) return std::nullopt;
  return MeetingWithDetails{std::move(*meeting), participants_of(connection, meeting_id),
                            list_suggestions(connection, meeting_id, std::nullopt)};
}

Meeting create_meeting(Connection& connection, const models::meetings::MeetingCreate& create) {
  {
    // The check for the id and all inserts share one transaction, so a meeting is not stored
    // without its attendees. The block ends it before the row is read back.
    Transaction transaction(connection);
    // Looks at deleted meetings too, because a soft delete keeps the row and its id stays taken.
    // The throw comes before anything is written.
    if (connection.query_one("SELECT 1 FROM meetings WHERE id = ?", {create.id})) throw MeetingExists();
    connection.execute(
        "INSERT INTO meetings (id, calendar_event_id, title, started_at, source_app, processing_status)"
        " VALUES (?, ?, ?, ?, ?, 'recording')",
        {create.id, create.calendar_event_id, create.title, create.started_at, create.source_app});
    for (const auto& attendee : create.attendees)
      insert_participant(connection, create.id, attendee.email, attendee.name, attendee.is_organizer);
    transaction.commit();
  }
  // The dereference relies on the row just committed; get_meeting also finds deleted meetings, and
  // this store only ever flags a meeting as deleted.
  return *get_meeting(connection, create.id);
}

std::optional<Meeting> update_meeting(Connection& connection, const std::string& meeting_id,
                                      const models::meetings::MeetingUpdate& update) {
  // Each field that was sent has its own statement, and one commit covers both. An unknown id
  // matches no row in either, and the read at the end then answers nothing.
  Transaction transaction(connection);
  if (update.title)
    connection.execute("UPDATE meetings SET title = ?, updated_at = datetime('now') WHERE id = ?",
                       {*update.title, meeting_id});
  if (update.user_notes)
    connection.execute("UPDATE meetings SET user_notes = ?, updated_at = datetime('now') WHERE id = ?",
                       {*update.user_notes, meeting_id});
  transaction.commit();
  return get_meeting(connection, meeting_id);
}

std::optional<Meeting> complete_meeting(Connection& connection, const std::string& meeting_id,
                                        const models::meetings::MeetingComplete& complete) {
  Transaction transaction(connection);
  // Read inside the transaction of the update, so the start that is compared is the one the row
  // has when the end is stored. For an unknown id there is no start, the check is skipped and the
  // update changes no row.
  const auto started = connection.query_one("SELECT started_at FROM meetings WHERE id = ?", {meeting_id});
  if (started && ends_before((*started)["started_at"].as_text(), complete.ended_at)) throw EndBeforeStart();
  // CASE looks at the status the row had before this statement: "recording" turns into "pending",
  // while "processing" or "failed" is written back as it was. Doing it in SQL avoids a separate
  // read of the status.
  const int changed = connection.execute(
      "UPDATE meetings SET ended_at = ?, duration_seconds = ?, audio_file_path = ?, updated_at = datetime('now'),"
      " processing_status = CASE WHEN processing_status IN ('recording', 'pending') THEN 'pending'"
      " ELSE processing_status END WHERE id = ?",
      {complete.ended_at, complete.duration_seconds, complete.audio_file_path, meeting_id});
  transaction.commit();
  if (changed == 0) return std::nullopt;
  return get_meeting(connection, meeting_id);
}

// Sets the flag and nothing else: transcript, participants and suggestions stay, and get_meeting
// still returns the meeting.
bool delete_meeting(Connection& connection, const std::string& meeting_id) {
  Transaction transaction(connection);
  const int changed = connection.execute("UPDATE meetings SET is_deleted = 1 WHERE id = ?", {meeting_id});
  transaction.commit();
  return changed > 0;
}

std::optional<MeetingJob> begin_processing(Connection& connection, const std::string& meeting_id,
                                           const models::meetings::MeetingProcessRequest& request) {
  // Finds deleted meetings as well and does not look at the status, unlike begin_reprocessing.
  const auto meeting = get_meeting(connection, meeting_id);
  if (!meeting) return std::nullopt;
  // Built from the row as read before the update, which changes none of the columns that job_for
  // uses.
  MeetingJob job = job_for(connection, *meeting);
  Transaction transaction(connection);
  connection.execute(
      "UPDATE meetings SET processing_status = 'processing', transcript = ?, updated_at = datetime('now')"
      " WHERE id = ?",
      {request.transcript, meeting_id});
  transaction.commit();
  // Of the request only the transcript is stored with the meeting. Duration, diarization data,
  // request id and notes reach the processing through the job alone.
  job.transcript = request.transcript;
  job.audio_duration_seconds = request.audio_duration_seconds;
  job.diarization_data = request.diarization_data;
  job.deepgram_request_id = request.deepgram_request_id;
  job.user_notes = request.user_notes;
  return job;
}

std::optional<MeetingJob> begin_reprocessing(Connection& connection, const std::string& meeting_id) {
  const auto meeting = read_meeting(connection, meeting_id, true);
  if (!meeting) return std::nullopt;
  if (meeting->processing_status != "failed")
    throw ReprocessRefused("Meeting is not in failed state (current: " + meeting->processing_status + ")");
  // A missing transcript and an empty one are refused alike. This check also makes the dereference
  // of the transcript further down valid.
  if (meeting->transcript.value_or("").empty()) throw ReprocessRefused(kReprocessNoTranscript);
  {
    // Dropping the old suggestions and clearing the old results commit together, so the meeting
    // cannot be left "failed" with its suggestions gone. The transcript is not cleared, so another
    // retry can start from it.
    Transaction transaction(connection);
    delete_suggestions_of(connection, meeting_id);
    connection.execute(
        "UPDATE meetings SET processing_status = 'processing', processing_error = NULL, executive_summary = NULL,"
        " detailed_minutes = NULL, updated_at = datetime('now') WHERE id = ?",
        {meeting_id});
    transaction.commit();
  }
  MeetingJob job = job_for(connection, *meeting);
  job.transcript = *meeting->transcript;
  // The stored duration of the meeting stands in for the audio duration, 0.0 when there is none.
  // Diarization data and request id keep their defaults, as they were never stored with the
  // meeting.
  job.audio_duration_seconds = meeting->duration_seconds.value_or(0.0);
  job.user_notes = meeting->user_notes;
  return job;
}

bool update_speaker(Connection& connection, const std::string& meeting_id, const std::string& speaker_label,
                    const models::meetings::SpeakerUpdate& update) {
  Transaction transaction(connection);
  // Leaves before anything is written and without a commit. The check shares the transaction with
  // the writes, so the meeting is still live when the label is stored.
  if (!connection.query_one("SELECT 1 FROM meetings WHERE id = ? AND is_deleted = 0", {meeting_id})) return false;
  // The number of changed rows tells whether the e-mail is already a participant. If it is, only
  // label and confidence change and the stored name stays; if not, the row is added below with the
  // name sent and no organizer flag.
  const int changed = connection.execute(
      "UPDATE meeting_participants SET speaker_label = ?, identification_confidence = ?"
      " WHERE meeting_id = ? AND email = ?",
      {speaker_label, update.confidence, meeting_id, update.email});
  if (changed == 0)
    insert_participant(connection, meeting_id, update.email, update.name, false, speaker_label, update.confidence);
  transaction.commit();
  return true;
}

// Keeps the transcript, which begin_reprocessing needs to accept the meeting later. An unknown id
// matches no row and raises nothing here.
void mark_meeting_failed(Connection& connection, const std::string& meeting_id, const std::string& error) {
  Transaction transaction(connection);
  connection.execute(
      "UPDATE meetings SET processing_status = 'failed', processing_error = ?, updated_at = datetime('now')"
      " WHERE id = ?",
      {error, meeting_id});
  transaction.commit();
}

}  // namespace zoral::services::meetings
