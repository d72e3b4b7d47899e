// Local time from localtime_r/tm_gmtoff, and the ISO 8601 writer and readers.
// Reads the clock and the TZ setting; no other I/O.
#include "utils/timezone.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <stdexcept>

#include <date/tz.h>
#include <fmt/compile.h>
#include <fmt/format.h>

#include "utils/stored_time.hpp"

namespace zoral::utils {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// +HH:MM or -HH:MM at `out`; answers its end.
char* write_offset(char* out, seconds offset) {
  // Whole minutes are all the form can show, so odd seconds are dropped. The sign is taken off
  // before the split so that both parts print without one: -19800 seconds are -330 minutes,
  // written as -05:30.
  const long total_minutes = static_cast<long>(offset.count()) / 60;
  const long magnitude = total_minutes < 0 ? -total_minutes : total_minutes;
  return fmt::format_to(out, FMT_COMPILE("{}{:02}:{:02}"), total_minutes < 0 ? '-' : '+', magnitude / 60,
                        magnitude % 60);
}

std::string offset_text(seconds offset) {
  char text[32];
  // write_offset adds no terminator, so the string is built from the start and the end it answers.
  return std::string(text, write_offset(text, offset));
}

// tzset() each time so that a changed TZ is seen, as localtime_r alone does not re-read it.
std::tm local_tm(std::time_t when) {
  tzset();
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

// A cursor over the text that reads fixed-width numbers and expected characters.
class Scanner {
 public:
  // Only a view is kept, so the text must outlive the scanner.
  explicit Scanner(std::string_view text) : text_(text) {}

  bool done() const { return pos_ == text_.size(); }
  // False at the end of the text, which lets take() and fraction() run up to it without a bounds
  // check of their own.
  bool peek_is(std::string_view choices) const { return !done() && choices.find(text_[pos_]) != std::string_view::npos; }
  bool take(std::string_view choices) {
    if (!peek_is(choices)) return false;
    ++pos_;
    return true;
  }
  // Does no bounds check: call it only after peek_is() has said that a character is there.
  char next() { return text_[pos_++]; }
  // All or nothing: the cursor moves only when `count` digits stand there, so a failed read leaves
  // it in place.
  std::optional<int> digits(std::size_t count) {
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  // Up to six fraction digits as microseconds; further digits are dropped.
  std::optional<int> fraction() {
    int micros = 0, count = 0;
    while (peek_is("0123456789")) {
      const int digit = next() - '0';
      if (count++ < 6) micros = micros * 10 + digit;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" reads as 5 and becomes 500000, while
    // ".1234567" has already stopped at 123456.
    for (; count < 6; ++count) micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Stops right after the day and accepts whatever follows; the callers decide whether a time or the
// end of the text must come next.
std::optional<std::chrono::local_days> read_date(Scanner& in) {
  auto year = in.digits(4);
  if (!year || !in.take("-")) return std::nullopt;
  auto month = in.digits(2);
  if (!month || !in.take("-")) return std::nullopt;
  auto day = in.digits(2);
  if (!day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*year}, std::chrono::month(*month), std::chrono::day(*day)};
  // Rejects dates the calendar lacks, such as 2023-02-29, before the conversion to days, which
  // would otherwise carry them into another date or leave the result unspecified.
  if (!date.ok()) return std::nullopt;
  return std::chrono::local_days{date};
}

std::optional<std::chrono::microseconds> read_time(Scanner& in) {
  auto hours = in.digits(2);
  if (!hours || !in.take(":")) return std::nullopt;
  auto minutes = in.digits(2);
  int seconds = 0, micros = 0;
  if (!minutes) return std::nullopt;
  // Seconds may be left out, so "12:30" is read as 12:30:00, but a colon or a point once written
  // must be followed by digits.
  if (in.take(":")) {
    auto s = in.digits(2);
    if (!s) return std::nullopt;
    seconds = *s;
    if (in.take(".")) {
      auto f = in.fraction();
      if (!f) return std::nullopt;
      micros = *f;
    }
  }
  // Two digits can hold up to 99, so the ranges are checked here; 24:00 and a leap second's 60 are
  // refused.
  if (*hours > 23 || *minutes > 59 || seconds > 59) return std::nullopt;
  return std::chrono::hours(*hours) + std::chrono::minutes(*minutes) + std::chrono::seconds(seconds) +
         std::chrono::microseconds(micros);
}

// Nothing read for no offset; a failed read for a malformed one.
bool read_offset(Scanner& in, std::optional<std::chrono::seconds>& offset) {
  if (in.done()) return true;
  if (in.take("Zz")) {
    offset = std::chrono::seconds{0};
    return true;
  }
  if (!in.peek_is("+-")) return false;
  const int sign = in.next() == '-' ? -1 : 1;
  auto hours = in.digits(2);
  // The colon is optional: "+05:30" and "+0530" both give 19800 seconds. The minutes are not, so
  // "+05" fails.
  in.take(":");
  auto minutes = in.digits(2);
  if (!hours || !minutes || *hours > 23 || *minutes > 59) return false;
  // The sign covers hours and minutes together: "-05:30" is -19800 seconds, not five hours back
  // and thirty minutes forward.
  offset = std::chrono::seconds{sign * (*hours * 3600 + *minutes * 60)};
  return true;
}

// `instant` held within the range of system_clock, whose nanoseconds overflow a few centuries away.
template <class Duration>
std::chrono::sys_time<Duration> within_clock_range(std::chrono::sys_time<Duration> instant) {
  using Clock = std::chrono::system_clock;
  // Both bounds are rounded inward, since with a coarse `Duration` the nearest outer step would
  // already lie outside what the clock can hold.
  const auto latest = std::chrono::floor<Duration>(Clock::time_point::max());
  const auto earliest = std::chrono::ceil<Duration>(Clock::time_point::min());
  return std::clamp(instant, earliest, latest);
}

// The instant of a wall time without an offset, read in the local zone; microseconds hold any
// year the text may name.
Instant local_wall_instant(std::chrono::local_time<microseconds> local) {
  // mktime answers the zone's rules for that wall time (a time in a gap moves forward).
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{std::chrono::floor<seconds>(local - day)};
  std::tm wall{};
  // std::tm counts years from 1900 and months from 0, but days of the month from 1.
  wall.tm_year = static_cast<int>(date.year()) - 1900;
  wall.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  wall.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  wall.tm_hour = static_cast<int>(time.hours().count());
  wall.tm_min = static_cast<int>(time.minutes().count());
  wall.tm_sec = static_cast<int>(time.seconds().count());
  // Leaves it to mktime to find whether daylight-saving time holds at that wall time; a fixed 0 or
  // 1 would shift times in the other half of the year.
  wall.tm_isdst = -1;
  tzset();
  const std::chrono::sys_seconds whole{seconds{std::mktime(&wall)}};
  // mktime knows whole seconds only, so the fraction is added back. Flooring keeps that fraction
  // from being negative, before 1970 as well.
  return Instant{whole} + (local - std::chrono::floor<seconds>(local));
}

Instant unclamped_instant(const DateTime& value) {
  // The offset is what the wall clock is ahead of UTC, so it is subtracted: 12:00 at +02:00 is the
  // instant 10:00 UTC.
  if (value.utc_offset) return Instant{value.local.time_since_epoch() - *value.utc_offset};
  return local_wall_instant(value.local);
}

}  // namespace

// Every reply's times pass through here: fmt's compiled formats into a buffer of the caller's own,
// without a string, cost a fraction of snprintf's.
IsoText::IsoText(const DateTime& value, ZeroOffset zero_offset) {
  const auto day = std::chrono::floor<std::chrono::days>(value.local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{value.local - day};
  const auto micros = std::chrono::duration_cast<microseconds>(time.subseconds()).count();
  char* end = fmt::format_to(text_, FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}"), static_cast<int>(date.year()),
                             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                             time.hours().count(), time.minutes().count(), time.seconds().count());
  // A zero fraction is left out and any other takes six digits, so texts vary in length. The
  // longest with a four-digit year has 32 characters, offset included.
  if (micros != 0) end = fmt::format_to(end, FMT_COMPILE(".{:06}"), micros);
  // A zero offset becomes "Z" only when the caller asks for it and "+00:00" otherwise; a value
  // without an offset gets no ending at all.
  if (value.utc_offset && *value.utc_offset == seconds{0} && zero_offset == ZeroOffset::z) *end++ = 'Z';
  else if (value.utc_offset) end = write_offset(end, *value.utc_offset);
  size_ = static_cast<std::size_t>(end - text_);
}

std::string format_iso(const DateTime& value, ZeroOffset zero_offset) {
  // The view points into the temporary IsoText, which lives until the end of this statement, so
  // the copy must be made here.
  return std::string(IsoText(value, zero_offset).view());
}

Instant to_instant(const DateTime& value) { return within_clock_range(unclamped_instant(value)); }

std::optional<Instant> instant_in_clock_range(const DateTime& value) {
  const auto instant = unclamped_instant(value);
  // Clamping changes an instant only when it lies outside the range, so a difference tells such a
  // value apart from one that to_instant would pass unchanged.
  if (instant != within_clock_range(instant)) return std::nullopt;
  return instant;
}

DateTime local_at(Instant instant) {
  // Whole seconds: system_clock's nanoseconds overflow outside 1677 to 2262.
  const std::time_t whole_seconds = std::chrono::floor<seconds>(instant).time_since_epoch().count();
  const seconds offset{local_tm(whole_seconds).tm_gmtoff};
  // Adding the offset turns the time since the epoch into the wall clock's reading: 10:00 UTC with
  // 7200 seconds gives 12:00, kept with its offset so that to_instant finds the same instant
  // again.
  return {std::chrono::local_time<microseconds>{instant.time_since_epoch() + offset}, offset};
}

std::string format_local_seconds(const DateTime& value) {
  // With the fraction floored away and no offset passed on, the text ends at the seconds; index 10
  // is then the "T" after the ten characters of the date.
  std::string text = format_iso({std::chrono::floor<seconds>(value.local), std::nullopt});
  text[10] = ' ';
  return text;
}

DateTime now_with_timezone() { return local_at(std::chrono::floor<microseconds>(std::chrono::system_clock::now())); }

DateTime utc_datetime(std::chrono::system_clock::time_point instant) {
  const auto micros = std::chrono::floor<microseconds>(instant);
  return {std::chrono::local_time<microseconds>{micros.time_since_epoch()}, seconds{0}};
}

std::string now_utc_iso() { return format_iso(utc_datetime(std::chrono::system_clock::now())); }

std::string now_iso() { return format_iso(now_with_timezone()); }

std::string today_date() {
  const std::tm local = local_tm(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string get_local_timezone_name() {
  // This call must come before `daylight` and `tzname` are read, because its tzset() is what fills
  // them from the current TZ.
  const std::tm local = local_tm(std::time(nullptr));
  // After tzset(): tzname[1] is the daylight-saving name, meaningful when `daylight` is set.
  const char* name = daylight ? tzname[1] : tzname[0];
  if (name && *name) return name;
  return "UTC" + offset_text(seconds{local.tm_gmtoff});
}

std::string local_iana_zone_name() {
  // A TZ setting wins over the system's zone and is returned unchecked, less the leading colon
  // that POSIX allows: ":Europe/Berlin" gives "Europe/Berlin".
  if (const char* tz = std::getenv("TZ"); tz && *tz) return std::string(*tz == ':' ? tz + 1 : tz);
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return "UTC";
  }
}

std::optional<utils::DateTime> parse_datetime(std::string_view text) {
  Scanner in(text);
  const auto date = read_date(in);
  // A separator must follow the date, so a bare date is no date-time here; stored_instant handles
  // that form before it calls this function.
  if (!date || !in.take("Tt ")) return std::nullopt;
  const auto time = read_time(in);
  if (!time) return std::nullopt;
  utils::DateTime value{*date + *time, std::nullopt};
  // A missing offset is a success that leaves `utc_offset` empty for the caller's rule to settle;
  // anything left over after the offset makes the whole text invalid.
  if (!read_offset(in, value.utc_offset) || !in.done()) return std::nullopt;
  return value;
}

std::optional<std::string> iso_date(std::string_view text) {
  Scanner in(text);
  if (!read_date(in) || !in.done()) return std::nullopt;
  return std::string(text);
}

std::optional<std::chrono::sys_seconds> calendar_instant(std::string_view text) {
  const auto instant = stored_instant(text, Offsetless::calendar);
  if (!instant) return std::nullopt;
  // The instant may already be held at the clock's earliest moment, and flooring that to a whole
  // second can step below the range, so it is clamped again.
  return within_clock_range(std::chrono::floor<seconds>(*instant));
}

std::optional<std::string> iso_time_of_day(std::string_view text) {
  Scanner in(text);
  const auto time = read_time(in);
  if (!time) return std::nullopt;
  // The day only completes the value for format_iso and is cut off again below: "09:30" comes back
  // as "09:30:00", and "09:30+0200" as "09:30:00+02:00".
  utils::DateTime moment{std::chrono::local_days{} + *time, std::nullopt};
  if (!read_offset(in, moment.utc_offset) || !in.done()) return std::nullopt;
  constexpr std::size_t kDatePrefix = sizeof "1970-01-01T" - 1;
  return utils::format_iso(moment).substr(kDatePrefix);
}

std::chrono::system_clock::time_point next_local_hour(std::chrono::system_clock::time_point now, int hour) {
  using std::chrono::system_clock;
  const std::time_t now_seconds = system_clock::to_time_t(now);
  std::tm at{};
  localtime_r(&now_seconds, &at);
  const auto at_hour = [&at, hour] {
    // Every field is set anew on each call, because mktime rewrites `at` and may have moved the
    // hour out of a daylight-saving gap.
    at.tm_hour = hour;
    at.tm_min = 0;
    at.tm_sec = 0;
    at.tm_isdst = -1;  // whatever is in force on that day
    return system_clock::from_time_t(std::mktime(&at));
  };
  // An hour that is striking right now does not count: at exactly 09:00:00 the next 9 o'clock is
  // tomorrow's.
  if (const auto today = at_hour(); today > now) return today;
  ++at.tm_mday;  // mktime carries the day over into the next month or year
  return at_hour();
}

std::chrono::milliseconds wait_until(std::chrono::system_clock::time_point target, std::chrono::system_clock::time_point now) {
  // Rounds up so that a wait of this length does not end before the target: 1.2 ms becomes 2 ms. A
  // target already past gives zero or a negative value.
  return std::chrono::ceil<std::chrono::milliseconds>(target - now);
}

}  // namespace zoral::utils
