// UTF-8 validity, code-point counting, cutting and offset conversion.
// Pure; no I/O.
#include <gtest/gtest.h>

#include "utils/text.hpp"

namespace zoral::utils {
namespace {

TEST(Text, ValidityOfSequences) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"plain", true},       {"é 😀 中", true},
      {"\xC0\xAF", false},  // overlong '/'
      {"\x80", false},      // lone continuation byte
      {"\xE2\x82", false},  // truncated sequence
      {"\xED\xA0\x80", false},  // UTF-16 surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

TEST(Text, CountsAndCutsInCodePoints) {
  struct Case {
    std::string text;
    std::size_t length;
    std::size_t cut_at;
    std::string cut;
  };
  const Case cases[] = {
      {"hello", 5, 3, "hel"},
      {"héllo", 5, 2, "hé"},
      {"😀😀😀", 3, 2, "😀😀"},
      {"ab", 2, 10, "ab"},
      {"a\xFF" "b", 3, 2, "a\xFF"},  // a broken byte counts as one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_length(c.text), c.length) << c.text;
    EXPECT_EQ(truncate_code_points(c.text, c.cut_at), c.cut) << c.text;
  }
}

TEST(Text, OffsetsConvertBothWays) {
  const std::string text = "aé😀b";  // bytes: 1 + 2 + 4 + 1
  const std::pair<std::size_t, std::size_t> code_point_to_byte[] = {{0, 0}, {1, 1}, {2, 3}, {3, 7}, {4, 8}, {9, 8}};
  for (const auto& [code_points, bytes] : code_point_to_byte) {
    EXPECT_EQ(byte_offset(text, code_points), bytes);
    if (code_points <= 4) {
      EXPECT_EQ(code_point_offset(text, bytes), code_points);
    }
  }
  // A byte offset inside a sequence counts the code point that starts before it.
  EXPECT_EQ(code_point_offset(text, 4), 3u);
}

TEST(Text, ByteCutsNeverEndInsideASequence) {
  const std::string text = "aé😀b";  // bytes: 1 + 2 + 4 + 1
  const std::pair<std::size_t, std::string_view> cuts[] = {
      {0, ""}, {1, "a"}, {2, "a"}, {3, "aé"}, {4, "aé"}, {6, "aé"}, {7, "aé😀"}, {8, text}, {20, text}};
  for (const auto& [max_bytes, expected] : cuts) EXPECT_EQ(truncate_bytes(text, max_bytes), expected) << max_bytes;
  // Bytes that continue no sequence are characters of their own, so a cut between them stays.
  EXPECT_EQ(truncate_bytes("a\x80\x80\x80\x80\x80", 4), "a\x80\x80\x80");
  EXPECT_EQ(truncate_bytes("a\xE2\x82", 2), "a");
}

}  // namespace
}  // namespace zoral::utils
