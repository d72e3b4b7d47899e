// Local time from localtime_r/tm_gmtoff and the ISO 8601 writer.
// Reads the clock and the TZ setting; no other I/O.
#include "utils/timezone.hpp"

#include <cstdlib>
#include <ctime>
#include <iterator>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace zoral::utils {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

std::string offset_text(seconds offset) {
  const long total_minutes = static_cast<long>(offset.count()) / 60;
  const long magnitude = total_minutes < 0 ? -total_minutes : total_minutes;
  return fmt::format(FMT_COMPILE("{}{:02}:{:02}"), total_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

// tzset() each time so that a changed TZ is seen, as localtime_r alone does not re-read it.
std::tm local_tm(std::time_t when) {
  tzset();
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

}  // namespace

std::string format_iso(const DateTime& value, ZeroOffset zero_offset) {
  const auto day = std::chrono::floor<std::chrono::days>(value.local);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{value.local - day};
  const auto micros = std::chrono::duration_cast<microseconds>(time.subseconds()).count();
  // Every reply's times pass through here: fmt's compiled formats cost a fraction of snprintf's.
  std::string iso = fmt::format(FMT_COMPILE("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}"), static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (micros != 0) fmt::format_to(std::back_inserter(iso), FMT_COMPILE(".{:06}"), micros);
  if (value.utc_offset)
    iso += (*value.utc_offset == seconds{0} && zero_offset == ZeroOffset::z) ? "Z" : offset_text(*value.utc_offset);
  return iso;
}

DateTime now_with_timezone() {
  const auto now = std::chrono::floor<microseconds>(std::chrono::system_clock::now());
  const std::time_t whole_seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(now));
  const seconds offset{local_tm(whole_seconds).tm_gmtoff};
  return {std::chrono::local_time<microseconds>{now.time_since_epoch() + offset}, offset};
}

std::string now_iso() { return format_iso(now_with_timezone()); }

std::string today_date() {
  const std::tm local = local_tm(std::time(nullptr));
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

std::string get_local_timezone_name() {
  const std::tm local = local_tm(std::time(nullptr));
  // After tzset(): tzname[1] is the daylight-saving name, meaningful when `daylight` is set.
  const char* name = daylight ? tzname[1] : tzname[0];
  if (name && *name) return name;
  return "UTC" + offset_text(seconds{local.tm_gmtoff});
}

}  // namespace zoral::utils
