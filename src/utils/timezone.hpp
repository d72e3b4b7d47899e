// Current local time, date and zone name, and the ISO 8601 text forms of date-times, days and
// times of day, written and read.
// Reads the clock and the operating system's local zone (TZ) at every call; keeps no state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zoral::utils {

// A wall-clock date-time, with the UTC offset it was taken at when known.
struct DateTime {
  std::chrono::local_time<std::chrono::microseconds> local;
  std::optional<std::chrono::seconds> utc_offset;

  bool operator==(const DateTime&) const = default;
};

// How a zero UTC offset is written: "+00:00" or "Z".
enum class ZeroOffset { numeric, z };

// YYYY-MM-DDTHH:MM:SS[.ffffff][offset]: microseconds only when not 0, offset when known.
std::string format_iso(const DateTime& value, ZeroOffset zero_offset = ZeroOffset::numeric);

// format_iso's text held in place, for writers that copy it on and need no string of their own.
class IsoText {
 public:
  IsoText(const DateTime& value, ZeroOffset zero_offset);
  std::string_view view() const { return {text_, size_}; }

 private:
  // Room for any value: a six-character year, the fraction and an offset of any size.
  char text_[64];
  std::size_t size_;
};

// Reads every stored time form: ISO 8601 with or without an offset ("T" or a space between
// date and time, seconds and fraction optional) and SQLite's "YYYY-MM-DD HH:MM:SS".
std::optional<utils::DateTime> parse_datetime(std::string_view text);

// The instant a stored calendar time names: its offset ("Z" included) honoured, a date-time
// without one read as UTC, a bare date (an all-day event) as the start of that day in local time.
// Nothing when the text is neither form.
std::optional<std::chrono::sys_seconds> calendar_instant(std::string_view text);

// A calendar day as YYYY-MM-DD (exactly that form), or nothing when it is not a real day.
std::optional<std::string> iso_date(std::string_view text);

// A time of day sent as HH:MM or HH:MM:SS, with an optional fraction and offset (Z or +HH:MM),
// in its stored form HH:MM:SS[.ffffff][+HH:MM]: the fraction when not 0, the offset when sent.
std::optional<std::string> iso_time_of_day(std::string_view text);

using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// The instant a date-time names: by its offset, or read as local time when it has none (a wall
// time in a daylight-saving gap or overlap names the later of the two instants it may mean:
// 02:30 in a gap that skips from 02:00 to 03:00 is 03:30 summer time), held within the clock's
// range (1677-09-21 to 2262-04-11 UTC).
Instant to_instant(const DateTime& value);
// to_instant's instant when the clock's range holds it; nothing outside that range.
std::optional<Instant> instant_in_clock_range(const DateTime& value);
// The local date-time at `instant`, carrying the offset in force then.
DateTime local_at(Instant instant);
// Local time as SQLite writes times: YYYY-MM-DD HH:MM:SS (no fraction, no offset).
std::string format_local_seconds(const DateTime& value);

// Now in local time, carrying the offset in force at this instant.
DateTime now_with_timezone();
// An instant in UTC, with offset 0.
DateTime utc_datetime(std::chrono::system_clock::time_point instant);
// The current instant in UTC as text: YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00.
std::string now_utc_iso();
// now_with_timezone() as text; UTC is written +00:00.
std::string now_iso();
// Today's local date as YYYY-MM-DD.
std::string today_date();
// The next `hour`:00:00 local time strictly after `now`: today's when `now` is before it, else
// tomorrow's, in whatever daylight saving is in force on that day.
std::chrono::system_clock::time_point next_local_hour(std::chrono::system_clock::time_point now, int hour);
// A timer's wait from `now` until `target`, rounded up to whole milliseconds: cut down, the timer
// wakes just before the target, and a wake planned again from a clock that has passed the target
// by then would skip the run that was due.
std::chrono::milliseconds wait_until(std::chrono::system_clock::time_point target, std::chrono::system_clock::time_point now);
// The local zone's abbreviation: the daylight-saving one whenever the zone has daylight saving
// (PDT also in winter), else the standard one; "UTC+HH:MM" when the zone cannot be read.
std::string get_local_timezone_name();
// The local zone's IANA name ("Europe/Berlin"), as calendars take it: TZ when set, else the
// system's zone; "UTC" when neither can be read.
std::string local_iana_zone_name();

}  // namespace zoral::utils
