// The stored-time reader: the C++ side through parse_datetime, the SQL side through SQLite's
// date functions, which honour an offset and read offset-less text as UTC ('utc' shifts local).
#include "utils/stored_time.hpp"

#include <fmt/format.h>

namespace zoral::utils {
namespace {

constexpr const char* kInstantFormat = "%Y-%m-%dT%H:%M:%fZ";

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

}  // namespace

std::optional<Instant> stored_instant(std::string_view text, Offsetless rule) {
  const auto date = bare_date(text);
  const auto value = date ? date : parse_datetime(text);
  if (!value) return std::nullopt;
  if (value->utc_offset || reads_as_local(rule, date.has_value())) return to_instant(*value);
  return to_instant({value->local, std::chrono::seconds{0}});
}

std::string stored_instant_sql(std::string_view column, Offsetless rule) {
  // Only text that opens with a digit reaches strftime: SQLite would read the text 'now' as its
  // clock, which an index on this expression refuses (the graph's poll indexes and the note
  // lists' index hold the 'utc' form exactly). carries_offset_sql tells text with an offset (or
  // Z) from text without; the 'utc' modifier, which treats its input as local time, may only see
  // the latter.
  const auto time = fmt::format("CASE WHEN {0} GLOB '[0-9]*' THEN {0} END", column);
  const auto utc = fmt::format("strftime('{}', {})", kInstantFormat, time);
  const auto local = fmt::format("strftime('{}', {}, 'utc')", kInstantFormat, time);
  switch (rule) {
    case Offsetless::utc: return utc;
    case Offsetless::local: return fmt::format("CASE WHEN {} THEN {} ELSE {} END", carries_offset_sql(column), utc, local);
    case Offsetless::calendar: break;
  }
  return fmt::format("CASE WHEN length({}) = 10 THEN {} ELSE {} END", column, local, utc);
}

std::string carries_offset_sql(std::string_view column) {
  return fmt::format("({0} GLOB '*[+-][0-9][0-9]:[0-9][0-9]' OR {0} GLOB '*Z')", column);
}

std::string stored_local_date_sql(std::string_view column, Offsetless rule) {
  return fmt::format("date({}, 'localtime')", stored_instant_sql(column, rule));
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

}  // namespace zoral::utils
