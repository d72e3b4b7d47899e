// .env parsing and the upward search.
#include "config/dotenv.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace zoral::config {
namespace {

// Checks the parser on one text that mixes the usual line forms, then the search and loading on
// real files. Pairs keep the order of the file, and lines without a name or an equals sign are
// dropped.
TEST(DotEnv, ParsesTheCommonForms) {
  // The doubled backslash puts a backslash and an n into the text. Double quotes turn them into a
  // line break, single quotes keep both characters.
  const auto pairs = parse_dotenv(
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "  SPACED = padded  \n"
      "DOUBLE=\"a # not a comment\\nnext\"\n"
      "SINGLE='raw \\n text'\n"
      "TRAILING=value # comment\n"
      "EMPTY=\n"
      "no equals sign\n"
      "=novalue\n"
      "WINDOWS=crlf\r\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PLAIN", "value"},         {"EXPORTED", "yes"},   {"SPACED", "padded"}, {"DOUBLE", "a # not a comment\nnext"},
      {"SINGLE", "raw \\n text"}, {"TRAILING", "value"}, {"EMPTY", ""},        {"WINDOWS", "crlf"}};
  EXPECT_EQ(pairs, expected);
}

TEST(DotEnv, FindsTheNearestFileUpwardsAndNeverOverrides) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "a" / "b");
  std::ofstream(dir / "a" / ".env") << "ZORAL_TEST_NEAR=near\nZORAL_TEST_KEPT=from-file\n";
  std::ofstream(dir / ".env") << "ZORAL_TEST_FAR=far\n";

  auto found = find_dotenv(dir / "a" / "b");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "a" / ".env");

  setenv("ZORAL_TEST_KEPT", "from-env", 1);
  // Counts only the variables it set: the file has two, but one already exists in the environment
  // and is kept.
  EXPECT_EQ(load_dotenv(*found), 1);
  EXPECT_STREQ(getenv("ZORAL_TEST_NEAR"), "near");
  EXPECT_STREQ(getenv("ZORAL_TEST_KEPT"), "from-env");
  // The search stopped at the nearer file, so the one above it was not read.
  EXPECT_EQ(getenv("ZORAL_TEST_FAR"), nullptr);
}

}  // namespace
}  // namespace zoral::config
