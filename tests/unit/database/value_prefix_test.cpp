// The value prefix reader: leading bytes of text and blob values by rowid, and rows it cannot
// read, after which it still reads the next one.
#include "database/value_prefix.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace zoral::database {
namespace {

TEST(ValuePrefixReader, ReadsLeadingBytesAndAnswersNothingForRowsWithoutAValue) {
  test::TempDir dir;
  auto connection = open_connection(dir / "t.db");
  connection->execute("CREATE TABLE items (rowid INTEGER PRIMARY KEY, body)");
  connection->execute("INSERT INTO items (rowid, body) VALUES (1, 'short'), (2, ?), (3, NULL), (4, 42), (5, ?), (6, '')",
                      {std::string(100000, 'x') + "end", Blob{1, 2, 3}});
  ValuePrefixReader reader(*connection, "items", "body");
  struct Case {
    std::int64_t rowid;
    std::size_t max_bytes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {1, 100, "short"},                      // shorter than asked: whole
      {2, 5, "xxxxx"},                        // longer: its first bytes only
      {3, 10, std::nullopt},                  // NULL
      {1, 3, "sho"},                          // read again after a row it could not read
      {4, 10, std::nullopt},                  // a number
      {7, 10, std::nullopt},                  // no such row
      {5, 10, std::string("\x01\x02\x03")},  // a blob
      {6, 10, ""},                            // empty text
      {2, 100003, std::string(100000, 'x') + "end"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader.read(c.rowid, c.max_bytes), c.expected) << c.rowid;
}

}  // namespace
}  // namespace zoral::database
