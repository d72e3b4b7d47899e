// Records read column after column from a statement's row: each storage class reads as the row
// helpers of base.hpp read it, so a record read in place answers what it answered from a Row.
#include "models/column_reader.hpp"

#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

#include "models/base.hpp"

namespace zoral::test {
namespace {

TEST(ColumnReader, EachStorageClassReadsAsTheRowHelpers) {
  struct Case {
    const char* stored;  // a select expression
    std::optional<std::string> text;
    std::optional<double> real;
    bool flag;
  };
  const Case cases[] = {
      {"'minutes'", "minutes", std::nullopt, false},
      {"''", "", std::nullopt, false},
      {"7", std::nullopt, 7.0, true},
      {"0", std::nullopt, 0.0, false},
      {"2.5", std::nullopt, 2.5, true},
      {"x'6869'", std::nullopt, std::nullopt, false},
      {"NULL", std::nullopt, std::nullopt, false},
  };
  database::Connection db(":memory:");
  for (const auto& c : cases) {
    const std::string sql = std::string("SELECT ") + c.stored + " AS v, " + c.stored + ", " + c.stored;
    db.for_each_row(sql, {}, [&](const database::RowView& row) {
      models::ColumnReader read(row);
      EXPECT_EQ(read.text(), c.text) << c.stored;
      EXPECT_EQ(read.real(), c.real) << c.stored;
      EXPECT_EQ(read.flag(), c.flag) << c.stored;
      EXPECT_EQ(read.next(), 3);
    });
    EXPECT_EQ(models::text_column(*db.query_one(sql), "v"), c.text) << c.stored;
  }
}

// What reading a time gave: the time in its reply form, nothing, or the error's message.
std::string outcome(const std::function<std::optional<utils::DateTime>()>& read) {
  try {
    const auto time = read();
    return time ? models::format_datetime(*time) : "nothing";
  } catch (const std::invalid_argument& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(ColumnReader, ATimeReadsAsTheRowHelperReadsIt) {
  const char* stored[] = {"'2026-12-17T08:30:00+00:00'", "'2026-12-17T08:30:00.250000-05:00'", "NULL",
                          "'next week'", "''", "1734424200", "x'6869'"};
  database::Connection db(":memory:");
  for (const char* value : stored) {
    const std::string sql = std::string("SELECT ") + value + " AS created_at";
    std::string in_place;
    db.for_each_row(sql, {}, [&](const database::RowView& row) {
      models::ColumnReader read(row);
      in_place = outcome([&] { return read.datetime("created_at"); });
    });
    const auto row = *db.query_one(sql);
    EXPECT_EQ(in_place, outcome([&] { return models::datetime_column(row, "created_at"); })) << value;
  }
}

}  // namespace
}  // namespace zoral::test
