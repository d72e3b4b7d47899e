// Records read column after column from a statement's row: each storage class reads as the row
// helpers of base.hpp read it, so a record read in place answers what it answered from a Row.
#include "models/column_reader.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zoral::test
