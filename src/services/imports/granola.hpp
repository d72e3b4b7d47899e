// The Granola import: meetings become notes in the folder "Granola" with their transcript and
// attendee list; each attendee with an e-mail gets a suggestion of who they are (a person or a
// Google contact), confirmed at once when the attendee is also in a calendar event around the
// meeting. Also the two attendee operations of the notes afterwards. Touches notes, notes_fts,
// folders, import_history, note_people, person_interactions and, for contacts made people,
// people and people_contacts through the people service; reads google_calendar_events and
// google_contacts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "integrations/granola/access.hpp"
#include "models/integrations/granola.hpp"
#include "services/imports/imported_notes.hpp"

namespace zoral::services::imports {

// Imports the meetings, each all or nothing, and commits; `progress` sees imported, skipped and
// failed at every batch. A failure before the first meeting (the folder, the already-imported
// test) propagates.
models::integrations::GranolaImportResponse import_granola_meetings(
    database::Connection& connection, const std::vector<integrations::granola::GranolaMeeting>& meetings,
    bool include_transcripts = true, const std::string& duplicate_action = "skip", const ProgressSink& progress = {});

// Fetches the meetings, then imports them; an id found nowhere counts as failed, also in `progress`.
models::integrations::GranolaImportResponse import_granola_by_id(
    database::Connection& connection, const std::vector<std::string>& meeting_ids, bool include_transcripts = true,
    const std::string& duplicate_action = "skip", const ProgressSink& progress = {},
    const integrations::granola::FetchOptions& options = {});

// One entry per attendee with an e-mail, in order. With `confirm`, an attendee who is known and
// in a calendar event around the meeting is confirmed (a Google contact made a person first).
nlohmann::ordered_json build_attendee_suggestions(database::Connection& connection,
                                                  const std::vector<integrations::granola::GranolaAttendee>& attendees,
                                                  const std::optional<utils::DateTime>& meeting_time, bool confirm);

// The lower-cased e-mails of the attendees of events that are not cancelled and start from 30
// minutes before to 30 minutes after the meeting time (whole-day events never do).
std::set<std::string> get_calendar_event_attendees(database::Connection& connection, const utils::DateTime& meeting_time);

// {"suggestions": [...], "status": "..."} of a Granola note; nothing when no note of that id has
// the source "granola".
std::optional<nlohmann::ordered_json> get_attendee_suggestions(database::Connection& connection,
                                                               const std::string& note_id);

// Applies the confirmations to the note's suggestions and commits; nothing for no Granola note.
std::optional<models::integrations::ConfirmAttendeesResponse> confirm_attendees(
    database::Connection& connection, const std::string& note_id,
    const models::integrations::ConfirmAttendeesRequest& request);

}  // namespace zoral::services::imports
