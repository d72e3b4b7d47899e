// The stored-time reader: parse_datetime and the column's rule decide the instant; the SQL side
// calls the same reader through the functions the database layer registers on each connection.
#include "utils/stored_time.hpp"

#include <fmt/format.h>

namespace zoral::utils {
namespace {

// A bare date YYYY-MM-DD as its first moment, without an offset; nothing for any other text.
std::optional<DateTime> bare_date(std::string_view text) {
  if (text.size() != 10 || !iso_date(text)) return std::nullopt;
  const int year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  const unsigned month = static_cast<unsigned>((text[5] - '0') * 10 + (text[6] - '0'));
  const unsigned day = static_cast<unsigned>((text[8] - '0') * 10 + (text[9] - '0'));
  const std::chrono::local_days first{std::chrono::year{year} / month / day};
  return DateTime{first, std::nullopt};
}

// Whether offset-less text names local wall time under the rule.
bool reads_as_local(Offsetless rule, bool is_bare_date) {
  return rule == Offsetless::local || (rule == Offsetless::calendar && is_bare_date);
}

// The stored time as the rule reads it: with its offset, or UTC's, or none for local wall time.
std::optional<DateTime> stored_datetime(std::string_view text, Offsetless rule) {
  const auto date = bare_date(text);
  auto value = date ? date : parse_datetime(text);
  if (value && !value->utc_offset && !reads_as_local(rule, date.has_value())) value->utc_offset = std::chrono::seconds{0};
  return value;
}

std::string written_date(const DateTime& value) {
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(value.local)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// A stored time's wall time lies less than this far from the instant it names: written offsets
// reach 23:59 and the zones' about 26 hours (a wall time in a daylight-saving gap moves by the
// gap, within the same span).
constexpr std::chrono::days kWallTimeReach{2};

// The UTC date of the instant, YYYY-MM-DD.
std::string utc_date(Instant instant) { return instant_sql_text(instant).substr(0, 10); }

}  // namespace

std::string_view to_string(Offsetless rule) {
  switch (rule) {
    case Offsetless::utc: return "utc";
    case Offsetless::local: return "local";
    case Offsetless::calendar: break;
  }
  return "calendar";
}

std::optional<Offsetless> parse_offsetless(std::string_view name) {
  for (const auto rule : {Offsetless::utc, Offsetless::local, Offsetless::calendar})
    if (to_string(rule) == name) return rule;
  return std::nullopt;
}

std::optional<Instant> stored_instant(std::string_view text, Offsetless rule) {
  const auto value = stored_datetime(text, rule);
  if (!value) return std::nullopt;
  return to_instant(*value);
}

std::string local_date_of(const DateTime& value) {
  const auto instant = value.utc_offset ? instant_in_clock_range(value) : std::nullopt;
  return written_date(instant ? local_at(*instant) : value);
}

std::optional<std::string> stored_local_date(std::string_view text, Offsetless rule) {
  const auto value = stored_datetime(text, rule);
  if (!value) return std::nullopt;
  return local_date_of(*value);
}

std::string stored_instant_sql(std::string_view column, Offsetless rule) {
  return fmt::format("stored_instant({}, '{}')", column, to_string(rule));
}

std::string carries_offset_sql(std::string_view column) {
  return fmt::format("({0} GLOB '*[+-][0-9][0-9]:[0-9][0-9]' OR {0} GLOB '*Z')", column);
}

std::string stored_local_date_sql(std::string_view column, Offsetless rule) {
  return fmt::format("stored_local_date({}, '{}')", column, to_string(rule));
}

std::string instant_sql_text(Instant instant) {
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(instant);
  const auto day = std::chrono::floor<std::chrono::days>(millis);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{millis - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

// The text of a stored time starts with the date of its wall time, and texts of earlier dates
// sort below that date's text whatever follows it (a time, a fraction, an offset). The reader
// holds instants outside the clock's range at its edges, which moves none across a bound
// within it.
std::string written_floor(Instant instant) { return utc_date(instant - kWallTimeReach); }

std::string written_ceiling(Instant instant) {
  return utc_date(instant + kWallTimeReach + std::chrono::days(1));
}

}  // namespace zoral::utils
