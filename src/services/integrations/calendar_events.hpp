// The calendar service's edits: an event created, changed or deleted at Google first, with the
// account's credentials, then written locally through the sync's upsert and read back joined with
// its calendar and account, so a local edit and a later sync leave the same row. Times that
// cannot make a valid event are refused before Google is called. Every write commits here.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "integrations/google/token_storage.hpp"
#include "models/integrations/calendar.hpp"

namespace zoral::services::integrations {

using models::integrations::GoogleCalendarEventWithCalendar;

// The account an edit acts for: its connection, and the e-mail its tokens may be kept under.
struct CalendarAccount {
  std::string connection_id;
  std::string email;
  zoral::integrations::google::TokenStorage* token_storage = nullptr;  // nullptr: the process-wide store
};

// An event to create. Times are ISO 8601; one without offset is local time. All-day events use
// the dates of their times, the end day exclusive.
struct NewCalendarEvent {
  std::string calendar_id, title, start_time, end_time;
  std::optional<std::string> description, location;  // sent only when not empty
  bool is_all_day = false;
  bool add_google_meet = false;
  std::vector<std::string> attendee_emails;
  std::optional<std::string> recurrence_rule;
};

// The fields to change; an absent one stays as it is at Google (an empty text is present).
struct CalendarEventChanges {
  std::optional<std::string> title, description, location, start_time, end_time;
  std::optional<bool> is_all_day;

  bool empty() const;
};

// An edit refused before anything reached Google: a time that does not read, an end at or before
// its start, a change of the all-day flag without both times, an attendee without an address.
class InvalidEventEdit : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Inserts the event at Google (guests not e-mailed), stores what Google returned and answers the
// stored row. Throws InvalidEventEdit, zoral::integrations::google::GoogleApiError or a sign-in error.
GoogleCalendarEventWithCalendar create_event(database::Connection& connection, const CalendarAccount& account,
                                             const NewCalendarEvent& event);

// Patches only the given fields at Google and answers the stored row after the change. Without
// changes nothing is called and the stored row is answered; nothing when there is no such row.
std::optional<GoogleCalendarEventWithCalendar> update_event(database::Connection& connection,
                                                            const CalendarAccount& account,
                                                            const std::string& calendar_id,
                                                            const std::string& google_event_id,
                                                            const CalendarEventChanges& changes);

// Deletes the event at Google, then its local row (its person interactions stay). An event that
// Google no longer has (404, or 410 for one deleted before) still goes locally. Answers true.
bool delete_event(database::Connection& connection, const CalendarAccount& account, const std::string& calendar_id,
                  const std::string& google_event_id);

// ---- reading events joined with their calendar and account ----

// SELECT ... FROM google_calendar_events AS e LEFT JOIN its calendar (c) and connection (gc): an
// event whose calendar or connection row is gone still reads. Append WHERE/ORDER clauses.
extern const std::string kEventWithCalendarSelect;
// Its two halves, for a select that adds result columns of its own between them: the columns
// (the event's stored ones by name, then calendar_name, calendar_color and account_email), and
// the joins (" FROM ... AS e LEFT JOIN ...").
extern const std::string kEventWithCalendarColumns;
extern const char* const kEventWithCalendarJoins;

// The rows of a select whose result columns begin with kEventWithCalendarColumns (any after them
// are not read), in its order, as records: time texts as times (a timed bound with its offset, an
// all-day date as midnight without zone), is_all_day as a flag. Each value goes straight from the
// statement into its record. `expected_rows` lays the list out for that many records at once: with
// a bound on the rows, no record is moved as the list grows.
std::vector<GoogleCalendarEventWithCalendar> query_events(database::Connection& connection, std::string_view sql,
                                                          const database::Params& params,
                                                          std::size_t expected_rows = 0);
// The first of them, nothing when the select answers none.
std::optional<GoogleCalendarEventWithCalendar> query_event(database::Connection& connection, std::string_view sql,
                                                           const database::Params& params);

}  // namespace zoral::services::integrations
