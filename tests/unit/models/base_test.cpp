// Stored time forms read by BaseDBModel and the form its replies write.
// Pure conversions; no files or database.
#include <gtest/gtest.h>

#include "models/base.hpp"

namespace zoral::models {
namespace {

using utils::parse_datetime;

TEST(BaseTimes, EveryStoredFormReadsAndRepliesInIsoForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-01-06T15:30:00+05:30", "2026-01-06T15:30:00+05:30"},
      {"2026-01-06T15:30:00.123456+05:30", "2026-01-06T15:30:00.123456+05:30"},
      {"2026-01-06 15:30:00", "2026-01-06T15:30:00"},
      {"2026-01-06T15:30:00+00:00", "2026-01-06T15:30:00Z"},
      {"2026-01-06T15:30:00Z", "2026-01-06T15:30:00Z"},
      {"2026-01-06T15:30:00.5", "2026-01-06T15:30:00.500000"},
      {"2026-01-06T15:30:00.000000-08:00", "2026-01-06T15:30:00-08:00"},
      {"2026-01-06T15:30", "2026-01-06T15:30:00"},
      {"2024-02-29T00:00:00-0130", "2024-02-29T00:00:00-01:30"},
  };
  for (const auto& [stored, reply] : cases) {
    const auto parsed = parse_datetime(stored);
    ASSERT_TRUE(parsed) << stored;
    EXPECT_EQ(format_datetime(*parsed), reply);
  }
}

TEST(BaseTimes, MalformedTimesAreRejected) {
  for (const char* text : {"", "yesterday", "2026-13-01T00:00:00", "2026-02-30 10:00:00", "2026-01-06T25:00:00",
                           "2026-01-06T10:00:00+5", "2026-01-06T10:00:00 junk", "2026-01-06"})
    EXPECT_FALSE(parse_datetime(text)) << text;
}

TEST(BaseDBModel, FromRowAndToJson) {
  database::Row row;
  row.set("id", "abc");
  row.set("created_at", "2026-01-06 15:30:00");
  row.set("updated_at", nullptr);
  row.set("title", "ignored here");
  const auto model = BaseDBModel::from_row(row);
  EXPECT_EQ(model.to_json().dump(), R"({"created_at":"2026-01-06T15:30:00","updated_at":null,"id":"abc"})");

  database::Row bad_time = row;
  bad_time.set("updated_at", "not a time");
  EXPECT_THROW(BaseDBModel::from_row(bad_time), std::invalid_argument);
  database::Row no_id;
  EXPECT_THROW(BaseDBModel::from_row(no_id), std::invalid_argument);
}

}  // namespace
}  // namespace zoral::models
