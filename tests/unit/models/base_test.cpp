// Stored time forms read by BaseDBModel and the form its replies write.
// Pure conversions; no files or database.
#include <gtest/gtest.h>

#include "models/base.hpp"

namespace zoral::models {
namespace {

using utils::parse_datetime;

// Checks how a time kept as text is read from a row and written into a reply. parse_datetime gives
// a local time with an optional offset, or nothing when the text is malformed, and format_datetime
// and datetime_text write it out again. The last test follows the whole path, from a Row through
// BaseDBModel::from_row to to_json. A time stored without an offset is answered without one and is
// not taken as UTC.
TEST(BaseTimes, EveryStoredFormReadsAndRepliesInIsoForm) {
  // A fraction is written with six digits or not at all: .5 becomes .500000 and .000000
  // disappears. A zero offset is written as Z however it was stored, and missing seconds become
  // 00.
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
    // A failed parse must stop the test here, since the next line dereferences the result.
    ASSERT_TRUE(parsed) << stored;
    EXPECT_EQ(format_datetime(*parsed), reply);
  }
}

// The reply writers copy the held text on instead of format_datetime's string: both must read the
// same for every time, from the edges of the fraction and of the offsets to years of other widths.
TEST(BaseTimes, HeldReplyTextIsFormatDatetimesTextForEveryKindOfTime) {
  using namespace std::chrono;
  // local_days has no zone, so the value holds the wall-clock time and the offset stands beside
  // it: 15:30 with 19800 seconds is written 15:30+05:30, not shifted.
  const auto at = [](int y, unsigned m, unsigned d) { return local_days{year{y} / month{m} / day{d}}; };
  // With an offset of -1800 seconds the hour part is zero, so the sign has to come from the whole
  // offset to give -00:30. The year is padded to four characters with its sign counted, hence
  // -001, and a longer year is not cut.
  const struct {
    utils::DateTime value;
    const char* reply;
  } cases[] = {
      {{at(2026, 1, 6) + 15h + 30min, seconds{19800}}, "2026-01-06T15:30:00+05:30"},
      {{at(2026, 1, 6) + 15h + 30min + 1us, seconds{19800}}, "2026-01-06T15:30:00.000001+05:30"},
      {{at(2026, 12, 31) + 23h + 59min + 59s + 999999us, std::nullopt}, "2026-12-31T23:59:59.999999"},
      {{at(2026, 1, 6) + 500ms, seconds{0}}, "2026-01-06T00:00:00.500000Z"},
      {{at(2026, 1, 6), seconds{14 * 3600}}, "2026-01-06T00:00:00+14:00"},
      {{at(2026, 1, 6), seconds{-12 * 3600}}, "2026-01-06T00:00:00-12:00"},
      {{at(2026, 1, 6), seconds{-30 * 60}}, "2026-01-06T00:00:00-00:30"},
      {{at(2026, 1, 6), seconds{5 * 3600 + 45 * 60 + 30}}, "2026-01-06T00:00:00+05:45"},  // seconds dropped
      {{at(999, 3, 1) + 9h, seconds{0}}, "0999-03-01T09:00:00Z"},
      {{at(5, 3, 1), std::nullopt}, "0005-03-01T00:00:00"},
      {{at(0, 1, 1), seconds{3600}}, "0000-01-01T00:00:00+01:00"},
      {{at(-1, 12, 31) + 1us, std::nullopt}, "-001-12-31T00:00:00.000001"},
      {{at(10000, 1, 1), seconds{-3600}}, "10000-01-01T00:00:00-01:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_datetime(c.value), c.reply);
    EXPECT_EQ(datetime_text(c.value).view(), c.reply);
  }
}

TEST(BaseTimes, MalformedTimesAreRejected) {
  // The whole text has to match, so trailing words are refused, and so are days and hours that do
  // not exist. A bare date is refused as well, although a time without seconds is accepted.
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
  // A null updated_at is written as null, not left out, and the title column does not reach the
  // reply.
  EXPECT_EQ(model.to_json().dump(), R"({"created_at":"2026-01-06T15:30:00","updated_at":null,"id":"abc"})");

  // Only updated_at differs from the row that was just read well, so the exception must come from
  // it: null is accepted there, malformed text is not.
  database::Row bad_time = row;
  bad_time.set("updated_at", "not a time");
  EXPECT_THROW(BaseDBModel::from_row(bad_time), std::invalid_argument);
  database::Row no_id;
  EXPECT_THROW(BaseDBModel::from_row(no_id), std::invalid_argument);
}

}  // namespace
}  // namespace zoral::models
