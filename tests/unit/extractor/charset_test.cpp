// Charset detection and conversion of page bytes to UTF-8.
#include "extractor/charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zoral::extractor {
namespace {

struct DecodeCase {
  const char* name;
  std::string bytes;
  const char* content_type;
  std::string expected;
};

TEST(DecodeHtml, ConvertsDeclaredAndGuessedCharsets) {
  const DecodeCase cases[] = {
      {"meta_latin1", "<meta charset=\"iso-8859-1\"><p>caf\xe9</p>", "",
       "<meta charset=\"iso-8859-1\"><p>caf\u00e9</p>"},
      {"http_equiv_windows_1252",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\x93q\x94", "",
       "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1252\">\u201cq\u201d"},
      {"header_wins_over_meta", "<meta charset=\"utf-8\">\xe9", "text/html; charset=ISO-8859-1",
       "<meta charset=\"utf-8\">\u00e9"},
      {"shift_jis", "<meta charset=\"shift_jis\">\x93\xfa\x96\x7b", "", "<meta charset=\"shift_jis\">\u65e5\u672c"},
      {"utf8_bom_stripped", "\xEF\xBB\xBF<p>\u00e9</p>", "", "<p>\u00e9</p>"},
      {"utf16le_bom", std::string("\xFF\xFE<\0p\0>\0", 8), "", "<p>"},
      {"undeclared_valid_utf8_kept", "<p>\u00e9\u65e5</p>", "", "<p>\u00e9\u65e5</p>"},
      {"undeclared_invalid_utf8_read_as_windows_1252", "<p>caf\xe9</p>", "", "<p>caf\u00e9</p>"},
      {"latin1_label_holding_utf8", "<meta charset=\"iso-8859-1\">\u00e9", "", "<meta charset=\"iso-8859-1\">\u00e9"},
      {"declared_utf8_with_bad_bytes_repaired",
       "<meta charset=\"utf-8\">a\xff"
       "b",
       "", "<meta charset=\"utf-8\">a\uFFFDb"},
      {"unknown_charset_repaired", "<meta charset=\"x-nonsense\">a\xc3", "", "<meta charset=\"x-nonsense\">a\uFFFD"},
  };
  for (const DecodeCase& c : cases) EXPECT_EQ(decode_html(c.bytes, c.content_type), c.expected) << c.name;
}

TEST(DetectCharset, PrefersBomThenHeaderThenMeta) {
  EXPECT_EQ(detect_charset("\xEF\xBB\xBF<meta charset=latin1>", "text/html; charset=koi8-r"), "utf-8");
  EXPECT_EQ(detect_charset("<meta charset=latin1>", "text/html; charset=\"KOI8-R\""), "koi8-r");
  EXPECT_EQ(detect_charset("<META CHARSET='Latin1'>", ""), "latin1");
  EXPECT_EQ(detect_charset("<p>no declaration</p>", "text/html"), "");
}

TEST(RepairUtf8, ReplacesEveryInvalidSequence) {
  EXPECT_EQ(repair_utf8("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(repair_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // an encoded surrogate is no character
  EXPECT_EQ(repair_utf8("\xe6\x97"), "\uFFFD\uFFFD");            // cut sequence
}

}  // namespace
}  // namespace zoral::extractor
