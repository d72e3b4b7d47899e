// The `get_calendar` tool: the calendar events of a date range, grouped by day under English
// day headings whatever the process locale. Reads the events through the calendar service;
// "today" is the tools' clock's local date, and days and times are the user's local ones: each
// stored start is read as the instant it names (utils/stored_time), whatever offset it was stored with.
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/clock.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "services/integrations/calendar_views.hpp"
#include "utils/stored_time.hpp"

namespace zoral::mcp {
namespace {

using database::Row;
namespace calendar = services::integrations;

// Turns a range of local days into a Markdown agenda. The handler checks or fills in the two
// dates, converts them to instants for the query, and hands the rows to the reply builder, which
// starts a heading whenever the local day changes. Headings and clock times both pass through the
// same conversion to local wall time, so an event stands under the day its printed time belongs
// to.
constexpr std::int64_t kCalendarDefaultLimit = 20;
constexpr std::int64_t kCalendarMaxLimit = 50;
// Added to the start day, and the end day counts to its last second: a start of 2026-03-24 reaches
// 2026-03-31 at 23:59:59.
constexpr int kDefaultSpanDays = 7;

// Sunday must stay first, because weekday::c_encoding numbers the days from 0 for Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                      "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                     "July",    "August",   "September", "October", "November", "December"};

// Reads fixed positions, so the text must already be a checked YYYY-MM-DD; std::stoi throws on
// text without digits. Whether the day exists in its month is not tested here.
std::chrono::year_month_day day_of(const std::string& iso_day) {
  const int year = std::stoi(iso_day.substr(0, 4));
  const unsigned month = static_cast<unsigned>(std::stoi(iso_day.substr(5, 2)));
  const unsigned day = static_cast<unsigned>(std::stoi(iso_day.substr(8, 2)));
  return std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day};
}

// "Tuesday, March 24" for 2026-03-24; the text itself when it is not a day.
std::string day_heading(const std::string& day) {
  const auto valid = utils::iso_date(day);
  if (!valid) return day;
  const auto date = day_of(*valid);
  const std::chrono::weekday weekday{std::chrono::sys_days{date}};
  char number[4];
  std::snprintf(number, sizeof number, "%02u", static_cast<unsigned>(date.day()));
  // For 2026-03-24 the weekday code is 2, which picks "Tuesday", and month 3 less one picks
  // "March" from the zero-based table.
  return std::string(kWeekdays[weekday.c_encoding()]) + ", " + std::string(kMonths[static_cast<unsigned>(date.month()) - 1]) +
         " " + number;
}

std::string plus_days(const std::string& iso_day, int days) {
  // Adding on the sys_days count carries over month and year ends: 2026-12-28 plus 7 days gives
  // 2027-01-04.
  const auto date = std::chrono::year_month_day{std::chrono::sys_days{day_of(iso_day)} + std::chrono::days(days)};
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// A stored event time as local wall-clock text "YYYY-MM-DD HH:MM:SS"; a bare date (an all-day
// event) and text that names no time stay as stored.
std::string local_wall_time(const std::string& stored) {
  // Ten characters are exactly YYYY-MM-DD. Converting such a date would first give it a time of
  // day, and a shift between zones could then move the event to a neighbouring day.
  if (stored.size() <= 10) return stored;
  const auto instant = utils::stored_instant(stored, utils::Offsetless::calendar);
  return instant ? utils::format_local_seconds(utils::local_at(*instant)) : stored;
}

// Hours and minutes of a stored event time on the local clock.
std::string wall_clock(const std::string& stored) {
  const auto local = local_wall_time(stored);
  // In "2026-03-24 09:30:00" the time starts at position 11, so five characters give "09:30". A
  // bare date has only ten characters and yields an empty text.
  return local.size() > 11 ? local.substr(11, 5) : "";
}

// The instant the local wall time `time` of `day` (YYYY-MM-DD) names, as stored-instant SQL text.
std::string local_bound(const std::string& day, std::string_view time) {
  // The optional is dereferenced unchecked, so callers must pass a valid day. Going through the
  // local zone makes the range follow the user's days: for a user two hours ahead of UTC,
  // 2026-03-24 begins at 22:00 UTC on the 23rd.
  return utils::instant_sql_text(*utils::stored_instant(day + "T" + std::string(time), utils::Offsetless::local));
}

void add_event_lines(std::vector<std::string>& lines, const Row& event) {
  lines.push_back("**" + or_fallback(event.text("title"), "Untitled Event") + "**");
  lines.push_back("- **ID**: `" + column_text(event, "id") + "`");
  const std::string start = column_text(event, "start_time");
  const std::string end = column_text(event, "end_time");
  // A NULL flag counts as a timed event. An all-day event never prints its stored start or end.
  if (event["is_all_day"].as_optional_int().value_or(0) != 0) {
    lines.emplace_back("- **Time**: All day");
  } else if (!start.empty()) {
    lines.push_back("- **Time**: " + wall_clock(start) + (end.empty() ? "" : " — " + wall_clock(end)));
  }
  const auto add = [&](std::string_view label, const std::string& value) {
    if (!value.empty()) lines.push_back("- **" + std::string(label) + "**: " + value);
  };
  add("Location", column_text(event, "location"));
  add("Calendar", column_text(event, "calendar_name"));
  add("Meet", column_text(event, "meeting_link"));
  // The usual status is left out, so only a departure from it is shown; an empty status is dropped
  // by add.
  if (const auto status = column_text(event, "status"); status != "confirmed") add("Status", status);
  if (const auto description = column_text(event, "description"); !description.empty()) add("Details", details_text(description));
  lines.emplace_back();
}

std::string calendar_reply(const std::string& from, const std::string& to, const std::vector<Row>& events) {
  std::vector<std::string> lines = {"## Calendar: " + from + " to " + to, "",
                                    "**" + counted(static_cast<std::int64_t>(events.size()), "event") + "**", ""};
  // Starts without a value, which differs from any day, so the first event always gets a heading.
  std::optional<std::string> current_day;
  for (const auto& event : events) {
    const auto start = event.text("start_time");
    // An event without a start is grouped under "Unknown", which day_heading returns unchanged
    // because it is not a date.
    const std::string day = present(start) ? local_wall_time(*start).substr(0, 10) : "Unknown";
    // Only the previous event's day is compared, so the rows must arrive ordered by start;
    // otherwise a day's heading would appear more than once.
    if (day != current_day) {
      lines.insert(lines.end(), {"", "### " + day_heading(day), ""});
      current_day = day;
    }
    add_event_lines(lines, event);
  }
  return reply_of(std::move(lines));
}

std::string handle_get_calendar(const Arguments& arguments, ToolContext& context) {
  const std::int64_t limit = arguments.limit("limit", kCalendarDefaultLimit, kCalendarMaxLimit);
  std::string from = arguments.raw_text("date_from");
  if (from.empty()) {
    from = local_today();
  } else if (!utils::iso_date(from)) {
    return "Invalid date_from: " + from + ". Use YYYY-MM-DD.";
  }
  std::string to = arguments.raw_text("date_to");
  if (to.empty()) {
    // Counted from the start date, not from today, and done only after that date has been checked,
    // since plus_days cannot take malformed text.
    to = plus_days(from, kDefaultSpanDays);
  } else if (!utils::iso_date(to)) {
    return "Invalid date_to: " + to + ". Use YYYY-MM-DD.";
  }
  auto& db = context.db();
  // Tested before the query so that a database without the events table gets an explanation rather
  // than an error.
  if (!calendar::has_events_table(db)) return "No calendar data available. Google Calendar may not be connected in Zoral.";
  const auto events = calendar::get_event_rows_starting_between(db, local_bound(from, "00:00:00"),
                                                                local_bound(to, "23:59:59"), limit);
  if (events.empty()) return "No events found between " + from + " and " + to + ".";
  return calendar_reply(from, to, events);
}

constexpr const char* kCalendarDescription =
    "Get upcoming calendar events from Google Calendar.\n"
    "\n"
    "Events within a date range, grouped by date. Google Calendar must be connected in Zoral.\n"
    "\n"
    "**Parameters:**\n"
    "- date_from: start date as YYYY-MM-DD (default: today)\n"
    "- date_to: end date as YYYY-MM-DD (default: 7 days from start)\n"
    "- limit: max events (default 20, max 50)\n"
    "\n"
    "**Examples:**\n"
    "- get_calendar() — the next 7 days\n"
    "- get_calendar(date_from=\"2026-03-23\", date_to=\"2026-03-29\") — one week\n"
    "- get_calendar(limit=5) — the next 5 events\n";

// No argument is required: the handler fills in both dates and the limit when they are missing.
const ToolGroup calendar_tools({
    {14,
     tool_descriptor("get_calendar", kCalendarDescription,
                     {{"date_from", text_property("Start date as YYYY-MM-DD (default: today)")},
                      {"date_to", text_property("End date as YYYY-MM-DD (default: 7 days from start)")},
                      {"limit", integer_property("Max events to return (default: 20, max: 50)")}}),
     handle_get_calendar, {"event"}, std::nullopt, services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
