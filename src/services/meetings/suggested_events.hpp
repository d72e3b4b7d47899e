// Calendar events from accepted meeting suggestions: the start and end that the user's chosen
// time, the suggestion's own times or its proposed day give, the calendar the event goes to, and
// the event made through the calendar service. Reads google_calendar_events, google_calendars
// and google_connections; the calendar service writes the new event.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "models/meetings/suggestion.hpp"

namespace zoral::services::meetings {

// Why an accepted event suggestion made no event; the response then changes nothing.
class EventNotCreated : public std::runtime_error {
 public:
  enum class Reason { no_valid_date, no_calendar, calendar_failed };
  EventNotCreated(Reason reason, const std::string& detail) : std::runtime_error(detail), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// ISO 8601 texts: with an offset when the source named a zone, else local wall-clock times.
struct EventTimes {
  std::string start;
  std::string end;
};

// The first source that yields a start and an end: the overrides (wall-clock times in their
// zone), the content's start_time and end_time (or start plus duration_minutes, default 30),
// its proposed_date and proposed_time (default 09:00). Nothing when none does.
std::optional<EventTimes> suggested_event_times(const nlohmann::json& content,
                                                const std::optional<models::meetings::EventOverrides>& overrides);

struct TargetCalendar {
  std::string calendar_id;
  std::string connection_id;
  std::string account_email;
};

// The calendar of the meeting's own event when its account is active, else the primary, synced
// calendar of the oldest active account; nothing when there is none.
std::optional<TargetCalendar> target_calendar(database::Connection& connection,
                                              const std::optional<std::string>& event_id);

// Creates the event in the calendar of the meeting's own event when its account is active, else
// in the primary calendar of the oldest active account, and points it back at the meeting's
// event. Throws EventNotCreated.
void create_event_from_suggestion(database::Connection& connection, const std::string& meeting_id,
                                  const nlohmann::json& content,
                                  const std::optional<models::meetings::EventOverrides>& overrides);

}  // namespace zoral::services::meetings
