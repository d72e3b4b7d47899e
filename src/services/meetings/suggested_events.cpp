// Events from suggestions: times read with the system's ISO reader (zones by IANA name through
// date/tz), the target calendar chosen in SQL, the event made by the calendar service.
#include "services/meetings/suggested_events.hpp"

#include <date/tz.h>
#include <re2/re2.h>

#include "log/log.hpp"
#include "services/integrations/calendar_events.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::meetings {
namespace {

using database::Connection;
using models::meetings::EventOverrides;
using std::chrono::minutes;
using utils::DateTime;

// Makes a calendar event out of a suggestion's JSON content. create_event_from_suggestion settles
// the times first, then the calendar, then calls the calendar service and finally links the new
// event to the meeting's own. The times come from the first source that yields any: the user's
// overrides, start_time, then proposed_date. Inside, std::nullopt means "try the next source"; the
// failures this code recognizes leave it as EventNotCreated with a reason.
constexpr int kDefaultDurationMinutes = 30;
constexpr const char* kNoValidDate = "Cannot create calendar event - no valid date/time in suggestion content";
constexpr const char* kNoCalendar = "Cannot create calendar event - no Google Calendar connected";

auto suggested_events_logger() { return log::get("zoral.services.meetings"); }

// A member of another type counts as absent, while an empty string counts as present and has to
// pass the parsing that follows.
std::optional<std::string> text_member(const nlohmann::json& content, const char* key) {
  const auto found = content.find(key);
  if (found == content.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

minutes duration_of(const nlohmann::json& content) {
  const auto found = content.find("duration_minutes");
  if (found == content.end() || !found->is_number()) return minutes(kDefaultDurationMinutes);
  const double value = found->get<double>();
  // Accepts durations above 0 and up to 14 days, which is 20160 minutes; anything else becomes 30.
  // The range is tested before the cast because converting a double too large for int is
  // undefined. Fractions are cut off: 45.9 gives 45.
  return minutes(value > 0 && value <= 24 * 60 * 14 ? static_cast<int>(value) : kDefaultDurationMinutes);
}

std::string text_of(const DateTime& time) { return utils::format_iso(time); }

DateTime plus(const DateTime& time, minutes duration) {
  // A time without an offset is moved on the wall clock alone. One with an offset goes through the
  // instant, so the offset is worked out again for the end: 01:30+01:00 plus 60 minutes, over a
  // change from 02:00 to 03:00, ends at 03:30+02:00.
  if (!time.utc_offset) return {time.local + duration, std::nullopt};
  return utils::local_at(utils::to_instant(time) + duration);
}

// The wall-clock time of `text` in `zone_name`; an offset the text carries is replaced.
DateTime in_zone(const std::string& text, const std::string& zone_name) {
  const auto parsed = utils::parse_datetime(text);
  // This throw, and the one from locate_zone for an unknown zone name, is caught in
  // from_overrides, which then falls back to the content.
  if (!parsed) throw std::invalid_argument("not a date-time: " + text);
  if (zone_name.empty()) return {parsed->local, std::nullopt};
  const auto* zone = date::locate_zone(zone_name);
  // Relabels the same clock reading as a local time of the zone; nothing is converted. 10:00Z with
  // Europe/Berlin in summer therefore becomes 10:00+02:00, not 12:00+02:00.
  const auto local = date::local_time<std::chrono::microseconds>(parsed->local.time_since_epoch());
  const auto info = zone->get_info(date::floor<std::chrono::seconds>(local));
  // In an hour that a clock change repeats or skips, `first` holds the offset in force before the
  // change. A 02:30 that occurs twice in autumn is thus taken as the earlier one, still on summer
  // time.
  const auto offset = info.first.offset;
  return {parsed->local, offset};
}

std::optional<EventTimes> from_overrides(const EventOverrides& overrides) {
  // Start and end stand or fall together: if either cannot be read, both overrides are dropped, so
  // an overridden start is never paired with an end from the content.
  try {
    return EventTimes{text_of(in_zone(overrides.start_time, overrides.timezone)),
                      text_of(in_zone(overrides.end_time, overrides.timezone))};
  } catch (const std::exception& error) {
    suggested_events_logger()->warn("Failed to parse event_overrides: {}, falling back to content", error.what());
    return std::nullopt;
  }
}

// A time of the content: one with an offset in local time, one without as a plain local time.
std::optional<DateTime> content_time(const std::string& text) {
  const auto parsed = utils::parse_datetime(text);
  // Returns both the unreadable text (nullopt) and the time without an offset as they are. Only a
  // time with an offset is converted below, which keeps the instant and changes the clock reading,
  // the reverse of in_zone.
  if (!parsed || !parsed->utc_offset) return parsed;
  return utils::local_at(utils::to_instant(*parsed));
}

std::optional<EventTimes> from_start_time(const nlohmann::json& content) {
  const auto start_text = text_member(content, "start_time");
  if (!start_text) return std::nullopt;
  const auto start = content_time(*start_text);
  if (!start) {
    suggested_events_logger()->warn("Failed to parse start_time/end_time: unreadable start_time");
    return std::nullopt;
  }
  const auto end_text = text_member(content, "end_time");
  // The duration is used only when there is no end_time text. With a start at 10:00 and no
  // duration_minutes either, the end is 10:30.
  if (!end_text) return EventTimes{text_of(*start), text_of(plus(*start, duration_of(content)))};
  const auto end = content_time(*end_text);
  // A start without a readable end makes no event (see create_event_from_suggestion).
  return EventTimes{text_of(*start), end ? text_of(*end) : std::string()};
}

std::optional<EventTimes> from_proposed_date(const nlohmann::json& content) {
  // Checks the shape alone, so "9:00" is refused here while "99:99" passes and is left to
  // parse_datetime. Being static, the pattern is compiled once.
  static const RE2 time_of_day(R"(\d{2}:\d{2})");
  const auto day = text_member(content, "proposed_date");
  if (!day) return std::nullopt;
  // A proposal with only a day starts at 09:00 and, without a duration, ends at 09:30.
  const std::string time = text_member(content, "proposed_time").value_or("09:00");
  const auto start = utils::iso_date(*day) && RE2::FullMatch(time, time_of_day)
                         ? utils::parse_datetime(*day + "T" + time)
                         : std::nullopt;
  if (!start) {
    suggested_events_logger()->warn("Failed to parse proposed_date/time: not YYYY-MM-DD HH:MM");
    return std::nullopt;
  }
  // Both times are kept without an offset, as a proposed day and hour name no zone.
  const DateTime local{start->local, std::nullopt};
  return EventTimes{text_of(local), text_of(plus(local, duration_of(content)))};
}

// Reads columns by name, so both queries in target_calendar must keep the aliases calendar_id and
// connection_id and the column email.
std::optional<TargetCalendar> target_of(const std::optional<database::Row>& row) {
  if (!row) return std::nullopt;
  return TargetCalendar{(*row)["calendar_id"].as_text(), (*row)["connection_id"].as_text(),
                        (*row)["email"].as_text()};
}

std::vector<std::string> attendee_emails(const nlohmann::json& content) {
  std::vector<std::string> emails;
  const auto found = content.find("attendees");
  if (found == content.end() || !found->is_array()) return emails;
  // Items that are not strings, or are empty, are skipped without failing the event; repeated
  // addresses are passed on.
  for (const auto& item : *found)
    if (item.is_string() && !item.get<std::string>().empty()) emails.push_back(item.get<std::string>());
  return emails;
}

// Through the calendar service, with a Google Meet conference; answers the stored event's id.
std::string create_calendar_event(Connection& connection, const TargetCalendar& target, const std::string& title,
                                  const EventTimes& times, const std::optional<std::string>& description,
                                  const std::vector<std::string>& attendees) {
  services::integrations::NewCalendarEvent event;
  event.calendar_id = target.calendar_id;
  event.title = title;
  event.start_time = times.start;
  event.end_time = times.end;
  event.description = description;
  event.add_google_meet = true;
  event.attendee_emails = attendees;
  return services::integrations::create_event(connection, {target.connection_id, target.account_email}, event)
      .event.base.id;
}

}  // namespace

std::optional<TargetCalendar> target_calendar(Connection& connection, const std::optional<std::string>& event_id) {
  // The calendar that holds the meeting's own event is preferred, provided its connection is
  // active; it need not be primary or enabled for sync. If the event is unknown or its connection
  // inactive, the general choice below applies.
  if (event_id) {
    if (auto own = target_of(connection.query_one(
            "SELECT c.id AS calendar_id, g.id AS connection_id, g.email FROM google_calendar_events e"
            " JOIN google_calendars c ON c.id = e.calendar_id JOIN google_connections g ON g.id = c.connection_id"
            " WHERE e.id = ? AND g.is_active = 1",
            {*event_id})))
      return own;
  }
  // Among several active accounts the one connected first wins, with rowid settling equal creation
  // times, so repeated calls choose the same calendar.
  return target_of(connection.query_one(
      "SELECT c.id AS calendar_id, g.id AS connection_id, g.email FROM google_calendars c"
      " JOIN google_connections g ON g.id = c.connection_id"
      " WHERE c.is_primary = 1 AND c.sync_enabled = 1 AND g.is_active = 1 ORDER BY g.created_at, g.rowid LIMIT 1"));
}

std::optional<EventTimes> suggested_event_times(const nlohmann::json& content,
                                                const std::optional<EventOverrides>& overrides) {
  // Overrides that cannot be read do not end the search; the content's own times are tried next.
  if (overrides)
    if (auto times = from_overrides(*overrides)) return times;
  if (auto times = from_start_time(content)) return times;
  return from_proposed_date(content);
}

void create_event_from_suggestion(Connection& connection, const std::string& meeting_id, const nlohmann::json& content,
                                  const std::optional<EventOverrides>& overrides) {
  const auto times = suggested_event_times(content, overrides);
  // An empty end comes from from_start_time when end_time is present but unreadable. Such a result
  // still counts as found, so proposed_date was not tried, and the suggestion is refused here.
  if (!times || times->end.empty()) {
    suggested_events_logger()->error("{}", kNoValidDate);
    throw EventNotCreated(EventNotCreated::Reason::no_valid_date, kNoValidDate);
  }
  const auto meeting = connection.query_one("SELECT calendar_event_id FROM meetings WHERE id = ?", {meeting_id});
  // A missing meeting row and a meeting without an event both give nullopt: the event is still
  // created, in the general calendar, and no link is written.
  const auto event_id = meeting ? (*meeting)["calendar_event_id"].as_optional_text() : std::nullopt;
  const auto target = target_calendar(connection, event_id);
  if (!target) {
    suggested_events_logger()->error("{}", kNoCalendar);
    throw EventNotCreated(EventNotCreated::Reason::no_calendar, kNoCalendar);
  }
  std::string created_id;
  // Wraps any standard exception from the calendar service in EventNotCreated, so callers can tell
  // this failure by its reason from a missing date or calendar.
  try {
    created_id = create_calendar_event(connection, *target, text_member(content, "title").value_or("Follow-up meeting"),
                                       *times, text_member(content, "description"), attendee_emails(content));
  } catch (const std::exception& error) {
    suggested_events_logger()->error("Failed to create calendar event from suggestion: {}", error.what());
    throw EventNotCreated(EventNotCreated::Reason::calendar_failed,
                          std::string("Failed to create calendar event from suggestion: ") + error.what());
  }
  if (!event_id) return;
  // The event exists by now, so a failed link is only logged. Throwing would report it as not
  // created, and a repeated attempt could then make a second one.
  try {
    connection.execute("UPDATE google_calendar_events SET source_event_id = ? WHERE id = ?", {*event_id, created_id});
  } catch (const std::exception& error) {
    suggested_events_logger()->warn("Failed to set source_event_id: {}", error.what());
  }
}

}  // namespace zoral::services::meetings
