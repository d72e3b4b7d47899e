// The argument reader every tool uses: trimming, strict integers, string lists, strict dates
// and clamped limits, and the errors that name the argument.
#include "mcp/arguments.hpp"

#include <gtest/gtest.h>

namespace zoral::test {
namespace {

using nlohmann::json;

TEST(ToolArguments, ReadsEachKindAndNamesTheArgumentOfAWrongType) {
  const mcp::Arguments arguments(json::parse(R"({
    "query": "  two words \u00a0", "none": null, "limit": 50, "small": -3, "float": 5.5, "text_number": "5",
    "tags": [" a ", "b"], "mixed": ["a", 1], "day": "2024-02-29", "bad_day": "2023-02-29", "long_day": "2024-02-29T10:00",
    "number_day": 20240229})"));
  EXPECT_EQ(arguments.text("query"), "two words");
  // A null value and an absent key both read as empty text, so a caller can't tell them apart.
  EXPECT_EQ(arguments.text("none"), "");
  EXPECT_EQ(arguments.text("absent"), "");
  EXPECT_EQ(arguments.integer("limit"), 50);
  EXPECT_EQ(arguments.integer("absent"), std::nullopt);
  EXPECT_EQ(arguments.text_list("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(arguments.text_list("none").empty());
  EXPECT_EQ(arguments.date("day"), "2024-02-29");
  // 2023 is no leap year, so its 29 February is refused. A bad date, even one given as a number,
  // yields nothing instead of an error, unlike the other readers.
  for (const char* day : {"bad_day", "long_day", "number_day", "absent"}) EXPECT_EQ(arguments.date(day), std::nullopt);
  // The two numbers are the default and the maximum: 50 is cut to 30, -3 is raised to 1, and an
  // absent limit gives 15.
  EXPECT_EQ(arguments.limit("limit", 15, 30), 30);
  EXPECT_EQ(arguments.limit("small", 15, 30), 1);
  EXPECT_EQ(arguments.limit("absent", 15, 30), 15);

  // Returns "no error" when nothing is thrown, so a missing exception shows up as a plain text
  // mismatch.
  const auto error_of = [](auto read) {
    try {
      read();
    } catch (const mcp::ArgumentError& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of([&] { arguments.text("limit"); }), "Argument 'limit' must be a string");
  EXPECT_EQ(error_of([&] { arguments.integer("float"); }), "Argument 'float' must be an integer");
  EXPECT_EQ(error_of([&] { arguments.integer("text_number"); }), "Argument 'text_number' must be an integer");
  // The type is checked before clamping, so 5.5 is an error and is not rounded into the range.
  EXPECT_EQ(error_of([&] { arguments.limit("float", 15, 30); }), "Argument 'float' must be an integer");
  // One element of the wrong type fails the whole list; it is not skipped.
  EXPECT_EQ(error_of([&] { arguments.text_list("mixed"); }), "Argument 'mixed' must be a list of strings");
  EXPECT_EQ(error_of([&] { arguments.text_list("query"); }), "Argument 'query' must be a list of strings");
}

TEST(ToolArguments, ACallWithoutAnObjectReadsAsEmpty) {
  // Null, an array and a bare string all count as no arguments, so the defaults apply and nothing
  // is thrown.
  for (const json& given : {json(), json::array({1}), json("text")}) {
    const mcp::Arguments arguments(given);
    EXPECT_EQ(arguments.text("query"), "");
    EXPECT_EQ(arguments.limit("limit", 20, 50), 20);
  }
}

}  // namespace
}  // namespace zoral::test
