// Percent-decoding, query parsing and log redaction.
#include <gtest/gtest.h>

#include "http/url.hpp"

namespace zoral::http {
namespace {

// Checks percent-coding, query splitting and the masking of named query values on literal strings;
// a plus sign becomes a space only when the second argument asks for it, and a broken escape
// yields no result.
TEST(Url, PercentDecode) {
  EXPECT_EQ(percent_decode("a%20b+c", false), "a b+c");
  EXPECT_EQ(percent_decode("a%20b+c", true), "a b c");
  EXPECT_EQ(percent_decode("%e2%82%ac", false), "\xe2\x82\xac");
  EXPECT_FALSE(percent_decode("bad%2", false));
  EXPECT_FALSE(percent_decode("bad%zz", false));
  EXPECT_FALSE(percent_decode("%", false));
}

TEST(Url, ParseQueryKeepsOrderAndRepeats) {
  // A key without an equals sign gets an empty value and an empty key is kept, but the pair whose
  // value cannot be decoded is dropped whole.
  auto pairs = parse_query("tag=a&q=hello+world&tag=b&flag&bad=%zz&=x");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"tag", "a"}, {"q", "hello world"}, {"tag", "b"}, {"flag", ""}, {"", "x"}};
  EXPECT_EQ(pairs, expected);
}

TEST(Url, RedactsNamedKeysOnly) {
  EXPECT_EQ(redact_query("token=abc&page=2&code=xyz&flag", {"token", "code"}),
            "token=[REDACTED]&page=2&code=[REDACTED]&flag");
  EXPECT_EQ(redact_query("", {"token"}), "");
}

TEST(Url, PercentEncodeRoundTrips) {
  const std::string text = "a b/c?d=e&f\xe2\x82\xac";
  EXPECT_EQ(percent_decode(percent_encode(text), false), text);
  EXPECT_EQ(percent_encode("safe-_.~"), "safe-_.~");
}

}  // namespace
}  // namespace zoral::http
