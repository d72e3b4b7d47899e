// What the calendar screens and the meeting features read of the mirrored calendar: calendars and
// the user's choice of them, the events of a day, of a range (as records, or as rows for the
// tools that print them) and the next ones, one event with its attendees enriched by what the
// system knows of each person and its recorded meeting, and the edits, which find the event's
// account and hand over to the calendar service. Writes commit here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/integrations/calendar.hpp"
#include "services/integrations/calendar_events.hpp"

namespace zoral::services::integrations {

using models::integrations::EnrichedAttendee;
using models::integrations::EventCreateRequest;
using models::integrations::EventMeetingInfo;
using models::integrations::EventUpdateRequest;
using models::integrations::GoogleCalendar;

// Calendars of all active connections, primary ones first, then by name.
std::vector<GoogleCalendar> get_calendars(database::Connection& connection);

struct CalendarChange {
  std::optional<std::string> connection_id;  // nothing: the calendar in every active connection
  std::optional<bool> sync_enabled;
  std::optional<std::string> color;
};

// Sets what is given and answers the calendar after the change (the oldest account's row when
// several hold it); nothing when no such calendar exists.
std::optional<GoogleCalendar> update_calendar(database::Connection& connection, const std::string& calendar_id,
                                              const CalendarChange& change);

// Enables exactly the given calendars of the current connection (other accounts' ids are
// ignored) and answers get_calendars; empty when no connection is active.
std::vector<GoogleCalendar> update_calendar_selection(database::Connection& connection,
                                                      const std::vector<std::string>& selected_calendar_ids);

// ---- events; a day is the user's local day, and an event's start and end the instants they name ----

// Events of the day (YYYY-MM-DD): starting that day, or begun before and ending after it. Past
// days also show the events of disconnected accounts. All-day events first, then by start.
std::vector<GoogleCalendarEventWithCalendar> get_events_for_date(database::Connection& connection,
                                                                 const std::string& date);
// Events starting from start_date to end_date, both included, by start.
std::vector<GoogleCalendarEventWithCalendar> get_events_range(database::Connection& connection,
                                                              const std::string& start_date,
                                                              const std::string& end_date);
// At most `limit` events of active accounts that have not ended, by start.
std::vector<GoogleCalendarEventWithCalendar> get_upcoming_events(database::Connection& connection, int limit = 10);
std::vector<GoogleCalendarEventWithCalendar> get_today_events(database::Connection& connection);
// Whether this store has the events table at all.
bool has_events_table(database::Connection& connection);
// At most `limit` events of any calendar whose start's instant lies from `from` up to, not
// including, `to` (both instants as stored-time texts), by start: rows of id, title, start_time,
// end_time, location, description, status, is_all_day, meeting_link and calendar_name.
std::vector<database::Row> get_event_rows_starting_between(database::Connection& connection, const std::string& from,
                                                           const std::string& to, std::int64_t limit);
// The event whatever its calendar's or account's state.
std::optional<GoogleCalendarEventWithCalendar> get_event_by_id(database::Connection& connection,
                                                               const std::string& event_id);

// The event's attendees with their person, last interaction and summary; never fails on a bad
// attendee value (an empty list).
std::vector<EnrichedAttendee> get_enriched_attendees(database::Connection& connection, const std::string& event_id);

// The newest live recording of the event, if any.
std::optional<EventMeetingInfo> get_event_meeting(database::Connection& connection, const std::string& event_id);

// ---- edits through the event's account ----

// A calendar that is unknown or whose connection is inactive.
class CalendarNotFound : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Creates the event in the request's calendar: in the given connection, else in the oldest active
// connection that may write to it. Throws CalendarNotFound ("Calendar not found or connection
// inactive: <id>"), and whatever the calendar service throws.
GoogleCalendarEventWithCalendar create_event(database::Connection& connection, const EventCreateRequest& request,
                                             zoral::integrations::google::TokenStorage* token_storage = nullptr);
// Nothing when the event is unknown or its connection inactive.
std::optional<GoogleCalendarEventWithCalendar> update_event(
    database::Connection& connection, const std::string& event_id, const EventUpdateRequest& request,
    zoral::integrations::google::TokenStorage* token_storage = nullptr);
// False when the event is unknown or its connection inactive.
bool delete_event(database::Connection& connection, const std::string& event_id,
                  zoral::integrations::google::TokenStorage* token_storage = nullptr);

}  // namespace zoral::services::integrations
