// The nesting bound on JSON from outside: the pre-scan and the bounded parse of both JSON kinds.
// Pure; no I/O.
#include "utils/outside_json.hpp"

#include <gtest/gtest.h>

namespace zoral::utils {
namespace {

std::string nested(std::string_view open, std::size_t levels, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += "0";
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(OutsideJson, CountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    bool deeper;
  } cases[] = {
      {"[[1]]", 2, false},
      {"[[[1]]]", 2, true},
      {R"({"a":{"b":[]}})", 3, false},
      {R"({"a":{"b":[{}]}})", 3, true},
      {R"(["[[[[", "{{{{"])", 1, false},
      {R"(["\"[[[["])", 1, false},
      {R"(["\\", [[1]]])", 2, true},
      {"]]]][[1]]", 2, false},
  };
  for (const auto& c : cases) EXPECT_EQ(nests_deeper_than(c.text, c.limit), c.deeper) << c.text;
}

TEST(OutsideJson, RefusesTextNestedDeeperThanTheLimitBeforeParsing) {
  const std::string at_limit = nested("[", kMaxJsonDepth, "]");
  EXPECT_EQ(parse_outside_json<nlohmann::json>(at_limit).dump().size(), at_limit.size());
  // A deep member followed by another key: the ordered kind overflowed the stack while parsing.
  const std::string deep_then_key = R"({"a":)" + nested("[", 300000, "]") + R"(,"signing_key":"k"})";
  const std::string deep_objects = nested(R"({"":)", 58750, "}");
  for (const auto& text : {nested("[", kMaxJsonDepth + 1, "]"), deep_then_key, deep_objects}) {
    EXPECT_THROW(parse_outside_json<nlohmann::json>(text), JsonTooDeep);
    try {
      parse_outside_json<nlohmann::ordered_json>(text);
      ADD_FAILURE() << "parsed";
    } catch (const JsonTooDeep& error) {
      EXPECT_STREQ(error.what(), "the reply is nested too deeply");
    }
  }
}

TEST(OutsideJson, TextThatIsNotJsonIsDiscarded) {
  for (const char* text : {"", "{", "nope", R"({"a":1,})"}) {
    EXPECT_TRUE(parse_outside_json<nlohmann::json>(text).is_discarded()) << text;
    EXPECT_TRUE(parse_outside_json<nlohmann::ordered_json>(text).is_discarded()) << text;
  }
  EXPECT_EQ(parse_outside_json<nlohmann::ordered_json>(R"({"z":1,"a":2})").dump(), R"({"z":1,"a":2})");
}

// JavaScript writes half of a cut surrogate pair as an escape; the library refused such text.
TEST(OutsideJson, ALoneSurrogateEscapeReadsAsTheReplacementCharacter) {
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("cut \ud83d")", "cut \xEF\xBF\xBD"},
      {R"("\uDE00 low first")", "\xEF\xBF\xBD low first"},
      {R"("\ud83d\ude00 pair")", "\xF0\x9F\x98\x80 pair"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\\ud83d escaped backslash")", "\\ud83d escaped backslash"},
      {R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_outside_json<nlohmann::json>(c.text), c.value);
    EXPECT_EQ(parse_outside_json<nlohmann::ordered_json>("[" + c.text + "]")[0], c.value);
  }
  EXPECT_FALSE(without_lone_surrogates(R"({"a": "\u00e9\n"})"));
}

// The ordered kind is built by its own linear reader: it must read as the library's parser does.
TEST(OutsideJson, OrderedTextReadsAsTheLibraryReadsIt) {
  for (const char* text : {R"({"b":1,"a":{"y":[1,{"k":2},[]],"x":null},"b":3,"c":{}})", R"([{"z":1,"a":2},"s\u00e9",-0.5])",
                           "17", R"("text")", "null", R"({"":[true,false,1e300,18446744073709551615]})"}) {
    SCOPED_TRACE(text);
    const auto ours = parse_outside_json<nlohmann::ordered_json>(text);
    EXPECT_EQ(ours, nlohmann::ordered_json::parse(text));
    EXPECT_EQ(ours.dump(), nlohmann::ordered_json::parse(text).dump());
  }
}

TEST(OutsideJson, OrderedMembersKeepTheFirstPlaceAndTheLastValue) {
  auto object = nlohmann::ordered_json::object();
  OrderedMembers members(object);
  members.slot("b") = 1;
  members.slot("a") = 2;
  members.slot("b") = 3;
  EXPECT_EQ(object.dump(), R"({"b":3,"a":2})");
}

TEST(OutsideJson, NumbersConvertOnlyWhenTheTargetHoldsThem) {
  using nlohmann::json;
  const struct {
    json value;
    std::optional<std::int64_t> as_int64;
    std::optional<int> as_int;
    std::optional<double> as_double;
  } cases[] = {
      {json(3600), 3600, 3600, 3600.0},
      {json(3599.9), 3599, 3599, 3599.9},
      {json(-1.5), -1, -1, -1.5},
      {json(1e300), std::nullopt, std::nullopt, 1e300},
      {json(1e10), 10000000000, std::nullopt, 1e10},
      {json(10000000000), 10000000000, std::nullopt, 1e10},
      {json(9223372036854775808.0), std::nullopt, std::nullopt, 9223372036854775808.0},
      {json(-9223372036854775807.0 - 1025.0), std::nullopt, std::nullopt, -9223372036854775807.0 - 1025.0},
      {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt, std::nullopt, 18446744073709551615.0},
      {json(std::numeric_limits<std::int64_t>::min()), std::numeric_limits<std::int64_t>::min(), std::nullopt,
       -9223372036854775808.0},
      {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt, std::nullopt, std::nullopt},
      {json("12"), std::nullopt, std::nullopt, std::nullopt},
      {json(true), std::nullopt, std::nullopt, std::nullopt},
      {json(nullptr), std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(checked_number<std::int64_t>(c.value), c.as_int64);
    EXPECT_EQ(checked_number<int>(c.value), c.as_int);
    EXPECT_EQ(checked_number<double>(c.value), c.as_double);
  }
  EXPECT_EQ(checked_number<std::uint32_t>(json(-1)), std::nullopt);
  EXPECT_EQ(checked_number<std::uint32_t>(json(4294967295.5)), 4294967295u);
  EXPECT_EQ(checked_number<float>(json(1e300)), std::nullopt);
}

}  // namespace
}  // namespace zoral::utils
