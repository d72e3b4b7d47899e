// Time helpers under fixed zones (TZ + tzset), and the ISO writer they share.
// Changes TZ for the duration of each test and restores it.
#include <gtest/gtest.h>

#include "models/base.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/timezone.hpp"

namespace zoral::utils {
namespace {

// GoogleTest builds a new fixture for each TEST_F, so the zone member lives exactly as long as one
// test and no test inherits a zone from another. A test has to call use_zone before any helper
// that reads the local zone; calling it again, as the loops do, switches zones within the same
// test.
class TimezoneTest : public ::testing::Test {
 protected:
  void use_zone(const char* zone) { zone_.use(zone); }

 private:
  test::ScopedTimezone zone_;
};

TEST_F(TimezoneTest, ZoneNameIsTheDaylightSavingAbbreviationWhenTheZoneHasOne) {
  const std::pair<const char*, const char*> cases[] = {
      {"America/Los_Angeles", "PDT"}, {"Europe/Berlin", "CEST"}, {"Asia/Kolkata", "IST"}, {"UTC", "UTC"}};
  for (const auto& [zone, name] : cases) {
    use_zone(zone);
    EXPECT_EQ(get_local_timezone_name(), name) << zone;
  }
}

TEST_F(TimezoneTest, NowCarriesTheOffsetOfTheLocalZone) {
  // Los Angeles lists two offsets because the real clock is read, and the date of the run decides
  // between standard and daylight saving time.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"Asia/Kolkata", {"+05:30"}}, {"UTC", {"+00:00"}}, {"America/Los_Angeles", {"-08:00", "-07:00"}}};
  for (const auto& [zone, offsets] : cases) {
    use_zone(zone);
    const std::string iso = now_iso();
    // The offset is the last six characters, sign and colon included, as in "+05:30".
    EXPECT_NE(std::find(offsets.begin(), offsets.end(), iso.substr(iso.size() - 6)), offsets.end()) << zone << " " << iso;
    const auto parsed = utils::parse_datetime(iso);
    ASSERT_TRUE(parsed) << iso;
    EXPECT_EQ(parsed->utc_offset, now_with_timezone().utc_offset);
    EXPECT_EQ(today_date(), iso.substr(0, 10));
  }
}

TEST_F(TimezoneTest, InstantsFollowTheOffsetOrTheLocalRulesOfTheirDay) {
  use_zone("Europe/Berlin");
  struct Case {
    const char* text;
    const char* utc;    // the instant, written in UTC
    const char* local;  // that instant in Berlin, as SQLite writes times
  };
  const Case cases[] = {
      {"2026-01-15T12:00:00+05:30", "2026-01-15T06:30:00Z", "2026-01-15 07:30:00"},
      {"2026-01-15T12:00:00", "2026-01-15T11:00:00Z", "2026-01-15 12:00:00"},   // winter: +01:00
      {"2026-07-15T12:00:00", "2026-07-15T10:00:00Z", "2026-07-15 12:00:00"},   // summer: +02:00
      {"2026-07-15T12:00:00.250Z", "2026-07-15T12:00:00.250000Z", "2026-07-15 14:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Instant instant = to_instant(*parse_datetime(c.text));
    // The instant's count since the epoch is relabelled as a local time with offset zero, so
    // format_iso prints it in UTC whatever TZ says. For the first case, 12:00 at +05:30 prints as
    // 06:30Z, while local_at gives 07:30 in Berlin.
    const DateTime utc{std::chrono::local_time<std::chrono::microseconds>(instant.time_since_epoch()),
                       std::chrono::seconds(0)};
    EXPECT_EQ(format_iso(utc, ZeroOffset::z), c.utc);
    EXPECT_EQ(format_local_seconds(local_at(instant)), c.local);
  }
}

TEST(FormatIso, MicrosecondsOnlyWhenNotZeroAndOffsetWithColon) {
  using namespace std::chrono;
  const auto day = local_days{year{2026} / January / 6};
  // Offsets are in seconds: 19800 is 5 h 30 min, and -9000 is -2 h 30 min, where the sign must
  // cover hours and minutes together. 42us must be padded to six digits, and a value without an
  // offset gets no suffix.
  const std::pair<DateTime, std::string> cases[] = {
      {{day + 15h + 30min, seconds{19800}}, "2026-01-06T15:30:00+05:30"},
      {{day + 15h + 30min + 42us, seconds{19800}}, "2026-01-06T15:30:00.000042+05:30"},
      {{day + 1s, seconds{0}}, "2026-01-06T00:00:01+00:00"},
      {{day + 23h, seconds{-9000}}, "2026-01-06T23:00:00-02:30"},
      {{day + 12h, std::nullopt}, "2026-01-06T12:00:00"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_iso(value), text);
  // A zero offset is written as +00:00 unless ZeroOffset::z asks for Z.
  EXPECT_EQ(format_iso({day, seconds{0}}, ZeroOffset::z), "2026-01-06T00:00:00Z");
}

TEST_F(TimezoneTest, CalendarInstantsHonourOffsetsAndReadDatesAsLocalMidnight) {
  use_zone("America/New_York");  // daylight saving from 2026-03-08
  using namespace std::chrono;
  // Builds the expected instant in UTC, independent of the zone under test.
  const auto at = [](int month, int day, int hour, int minute = 0) {
    return sys_seconds{sys_days{year{2026} / month / day} + hours(hour) + minutes(minute)};
  };
  // A date with a time but no offset is UTC here, whereas to_instant reads the same form as local
  // time. Only a bare date uses the zone: midnight on March 10 at -04:00 is 04:00 UTC. An
  // impossible date such as February 30 gives no instant.
  const struct {
    const char* text;
    std::optional<sys_seconds> instant;
  } cases[] = {
      {"2026-03-10T09:30:00+09:00", at(3, 10, 0, 30)},
      {"2026-03-10T09:30:00-05:00", at(3, 10, 14, 30)},
      {"2026-03-10T09:30:00Z", at(3, 10, 9, 30)},
      {"2026-03-10T09:30:00", at(3, 10, 9, 30)},   // no offset: UTC
      {"2026-03-10", at(3, 10, 4)},                // local midnight, daylight saving (-04:00)
      {"2026-03-01", at(3, 1, 5)},                 // standard time (-05:00)
      {"2026-02-30", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(calendar_instant(c.text), c.instant) << c.text;
}

// Times a few centuries away overflowed the clock's nanoseconds on the way to the local time.
TEST_F(TimezoneTest, TimesOutsideTheClocksRangeReadAsItsEnds) {
  use_zone("Europe/Berlin");
  using namespace std::chrono;
  // Both ends are rounded inwards, floor for the latest and ceil for the earliest, so the whole
  // second stays within the clock's range.
  const auto latest = floor<seconds>(system_clock::time_point::max());
  const auto earliest = ceil<seconds>(system_clock::time_point::min());
  const struct {
    const char* text;
    sys_seconds instant;
    std::string year;
  } cases[] = {
      {"2425-03-01T09:00:00Z", latest, "2262"},
      {"2425-03-01", latest, "2262"},
      {"9999-12-31T23:59:59+14:00", latest, "2262"},
      {"1500-01-01T00:00:00Z", earliest, "1677"},
      {"2262-01-01T00:00:00Z", sys_seconds{sys_days{year{2262} / 1 / 1}}, "2262"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(calendar_instant(c.text), c.instant);
    // Text that parse_datetime rejects is checked through calendar_instant alone.
    if (const auto parsed = parse_datetime(c.text)) {
      // The cast truncates towards zero, which matches floor at the positive end and ceil at the
      // negative one.
      EXPECT_EQ(time_point_cast<seconds>(to_instant(*parsed)), c.instant);
      // Going on to local time applies Berlin's offset at the very edge of the range; an overflow
      // there would show up as a wrong year.
      EXPECT_EQ(format_iso(local_at(to_instant(*parsed))).substr(0, 4), c.year);
    }
  }
}

}  // namespace
}  // namespace zoral::utils
