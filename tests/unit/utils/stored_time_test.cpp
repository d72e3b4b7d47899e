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

}  // namespace
}  // namespace zoral::utils
