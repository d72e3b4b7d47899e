// The one reader of stored times, in C++ and in SQL, over every stored form and rule, under
// zones on both sides of UTC (one across the date line): both sides name the same instant.
#include "utils/stored_time.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::utils {
namespace {

using std::chrono::hours;

TEST(StoredTime, CppAndSqlReadEveryFormAsTheSameInstantUnderEveryZone) {
  const struct {
    const char* zone;
    hours offset;
  } zones[] = {{"UTC", hours(0)}, {"Etc/GMT+8", hours(-8)}, {"Etc/GMT-13", hours(13)}};
  const auto noon = *stored_instant("2026-03-24T12:00:00Z", Offsetless::utc);
  const auto midnight = noon - hours(12);
  test::MigratedDatabase db;
  for (const auto& zone : zones) {
    SCOPED_TRACE(zone.zone);
    test::ScopedTimezone scoped(zone.zone);
    const struct {
      const char* text;
      Offsetless rule;
      Instant expected;
    } cases[] = {
        {"2026-03-24T17:30:00+05:30", Offsetless::local, noon},
        {"2026-03-24T12:00:00.000Z", Offsetless::local, noon},
        {"2026-03-24T04:00:00-08:00", Offsetless::utc, noon},
        {"2026-03-24 12:00:00", Offsetless::utc, noon},
        {"2026-03-24T12:00:00", Offsetless::calendar, noon},
        {"2026-03-24 12:00:00", Offsetless::local, noon - zone.offset},
        {"2026-03-24T12:00:00.000000", Offsetless::local, noon - zone.offset},
        {"2026-03-24", Offsetless::utc, midnight},
        {"2026-03-24", Offsetless::local, midnight - zone.offset},
        {"2026-03-24", Offsetless::calendar, midnight - zone.offset},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(stored_instant(c.text, c.rule), c.expected);
      const auto sql = db->query_one("SELECT " + stored_instant_sql("?1", c.rule) + " AS instant", {std::string(c.text)});
      EXPECT_EQ((*sql)["instant"].as_text(), instant_sql_text(c.expected));
    }
    EXPECT_EQ(stored_instant("not a time", Offsetless::utc), std::nullopt);
    EXPECT_TRUE(db->query_one("SELECT " + stored_instant_sql("'not a time'", Offsetless::local) + " AS instant")
                    ->operator[]("instant")
                    .is_null());
  }
}

// Where SQLite's own date functions read a text otherwise (another year's zone rules outside 1970
// to 2037, the earlier instant in a gap, rounded milliseconds, years the clock cannot hold, Julian
// day numbers, offsets without a colon), SQL still answers as the C++ reader does: gaps and
// overlaps name the later instant, a date outside the clock's range stays the one written.
TEST(StoredTime, SqlAnswersAsTheCppReaderWhereSqliteReadsOtherwise) {
  test::MigratedDatabase db;
  test::ScopedTimezone zone("Europe/Berlin");
  const struct {
    const char* text;
    Offsetless rule;
    std::optional<std::string> instant, date;
  } cases[] = {
      {"2026-03-29T02:30:00", Offsetless::local, "2026-03-29T01:30:00.000Z", "2026-03-29"},
      {"2026-10-25T02:30:00", Offsetless::local, "2026-10-25T01:30:00.000Z", "2026-10-25"},
      {"1965-07-01T12:00:00", Offsetless::local, "1965-07-01T11:00:00.000Z", "1965-07-01"},
      {"2040-07-01", Offsetless::calendar, "2040-06-30T22:00:00.000Z", "2040-07-01"},
      {"2026-03-29T23:30:00Z", Offsetless::utc, "2026-03-29T23:30:00.000Z", "2026-03-30"},
      {"2026-03-24T09:00:00.9996Z", Offsetless::utc, "2026-03-24T09:00:00.999Z", "2026-03-24"},
      {"2026-03-24T12:00:00+0100", Offsetless::local, "2026-03-24T11:00:00.000Z", "2026-03-24"},
      {"1600-06-01T23:30:00-05:00", Offsetless::utc, "1677-09-21T00:12:43.145Z", "1600-06-01"},
      {"1600-06-01", Offsetless::local, "1677-09-21T00:12:43.145Z", "1600-06-01"},
      {"9999-12-31 23:00:00", Offsetless::utc, "2262-04-11T23:47:16.854Z", "9999-12-31"},
      {"2460000.5", Offsetless::utc, std::nullopt, std::nullopt},
      {"now", Offsetless::local, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto instant = stored_instant(c.text, c.rule);
    EXPECT_EQ(instant ? std::optional(instant_sql_text(*instant)) : std::nullopt, c.instant);
    EXPECT_EQ(stored_local_date(c.text, c.rule), c.date);
    const auto sql = db->query_one("SELECT " + stored_instant_sql("?1", c.rule) + " AS instant, " +
                                       stored_local_date_sql("?1", c.rule) + " AS date",
                                   {std::string(c.text)});
    EXPECT_EQ((*sql)["instant"].as_optional_text(), c.instant);
    EXPECT_EQ((*sql)["date"].as_optional_text(), c.date);
  }
  EXPECT_TRUE(db->query_one("SELECT " + stored_instant_sql("NULL", Offsetless::utc) + " AS instant")
                  ->operator[]("instant")
                  .is_null());
  EXPECT_THROW(db->query_one("SELECT stored_instant('2026-03-24', 'lunar')"), std::exception);
}

// Stored times of every form around a bound, every half hour over four days, under every rule and
// zones at the extremes of the offsets (one that skips a whole day): each one naming the bound
// or later sorts at or above its written floor, each naming an earlier instant below its ceiling.
TEST(StoredTime, WrittenBoundsHoldEveryStoredTimeOnTheirSide) {
  const auto bound = *stored_instant("2011-12-30T10:00:00Z", Offsetless::utc);
  const char* forms[] = {"", "Z", "+23:59", "-23:59", "+14:00", "-12:00", "+0530"};
  for (const char* zone : {"UTC", "Etc/GMT+12", "Etc/GMT-14", "Pacific/Apia", "Pacific/Kiritimati"}) {
    SCOPED_TRACE(zone);
    test::ScopedTimezone scoped(zone);
    const auto floor = written_floor(bound), ceiling = written_ceiling(bound);
    for (int half_hours = -96; half_hours <= 96; ++half_hours) {
      const auto wall = utc_datetime(std::chrono::system_clock::time_point(bound + std::chrono::minutes(30 * half_hours)));
      const std::string iso = format_iso({wall.local, std::nullopt});
      std::vector<std::string> texts = {iso.substr(0, 10), format_local_seconds(wall)};
      for (const char* offset : forms) texts.push_back(iso + offset);
      for (const auto& text : texts)
        for (const auto rule : {Offsetless::utc, Offsetless::local, Offsetless::calendar}) {
          SCOPED_TRACE(text);
          const auto instant = stored_instant(text, rule);
          ASSERT_TRUE(instant.has_value());
          if (*instant >= bound) EXPECT_GE(text, floor);
          else EXPECT_LT(text, ceiling);
        }
    }
  }
}

}  // namespace
}  // namespace zoral::utils
