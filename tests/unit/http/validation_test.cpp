// Body records: absent / null / value, strict types, and one 422 listing every problem.
#include <gtest/gtest.h>

#include "http/query.hpp"
#include "http/validation.hpp"

namespace zoral::http {
namespace {

// BodyReader is fed JSON bodies and read field by field. A problem does not interrupt the reading:
// it is recorded, and finish() throws one ValidationError with the whole list, so callers must
// call it before they use the values. The last test covers query_int, which has no such second
// step and throws at once.
TEST(Validation, FieldTellsAbsentFromNullFromValue) {
  const Json body = {{"title", nullptr}, {"text", "hi"}};
  BodyReader reader(body);
  auto title = reader.field<std::string>("title");
  auto text = reader.field<std::string>("text");
  auto folder = reader.field<std::string>("folder_id");
  reader.finish();
  EXPECT_TRUE(title.present() && title.is_null());
  EXPECT_TRUE(text.has_value());
  EXPECT_EQ(text.value(), "hi");
  EXPECT_FALSE(folder.present());
}

TEST(Validation, CollectsEveryProblemIntoOne422) {
  // Nothing is converted: "5" is not an integer, 1 is not a bool, and one number spoils the list
  // of strings. The integer 1 does pass as a double, so with the absent name there are four
  // problems, listed in the order of the reads.
  const Json body = {{"count", "5"}, {"flag", 1}, {"tags", {"a", 2}}, {"ratio", 1}};
  BodyReader reader(body);
  reader.required<std::int64_t>("count");
  reader.optional<bool>("flag");
  reader.optional<std::vector<std::string>>("tags");
  EXPECT_EQ(reader.optional<double>("ratio"), 1.0);
  reader.required<std::string>("name");
  try {
    reader.finish();
    FAIL();
  } catch (const ValidationError& error) {
    const Json& detail = error.detail();
    ASSERT_EQ(detail.size(), 4u);
    EXPECT_EQ(detail[0]["loc"], Json::array({"body", "count"}));
    EXPECT_EQ(detail[0]["type"], "int_type");
    EXPECT_EQ(detail[1]["type"], "bool_type");
    EXPECT_EQ(detail[2]["type"], "list_type");
    EXPECT_EQ(detail[3]["msg"], "Field required");
    EXPECT_EQ(detail[3]["type"], "missing");
  }
}

TEST(Validation, NonObjectBodiesAreRefused) {
  for (const Json& body : {Json::array({1}), Json(nullptr), Json("text"), Json(3)}) {
    BodyReader reader(body);
    // Reading from a body that is not an object gives nothing and does not throw; the refusal
    // comes from finish().
    EXPECT_FALSE(reader.optional<std::string>("x"));
    EXPECT_THROW(reader.finish(), ValidationError) << body.dump();
  }
}

TEST(Validation, RequiredNullIsATypeError) {
  const Json body = {{"name", nullptr}};
  BodyReader reader(body);
  reader.required<std::string>("name");
  try {
    reader.finish();
    FAIL();
  } catch (const ValidationError& error) {
    // The key is there, so null is reported as a wrong type and not as missing.
    EXPECT_EQ(error.detail()[0]["type"], "string_type");
  }
}

// Integers come from JSON numbers of any size; only whole numbers that fit the field's type pass.
TEST(Validation, IntegerFieldsTakeOnlyWholeNumbersTheirTypeHolds) {
  // Each number is read at two widths. 2147483648 is one more than an int holds but fits 64 bits.
  // 2^63 is one more than INT64_MAX, and as a double INT64_MAX itself rounds up to 2^63, so a
  // plain comparison in doubles would let it through.
  struct Case {
    const char* body;
    std::optional<std::int64_t> as_int64;
    std::optional<int> as_int32;
  };
  const Case cases[] = {
      {R"({"n": 5})", 5, 5},
      {R"({"n": 5.0})", 5, 5},
      {R"({"n": 5.5})", std::nullopt, std::nullopt},
      {R"({"n": 1e300})", std::nullopt, std::nullopt},
      {R"({"n": -1e300})", std::nullopt, std::nullopt},
      {R"({"n": "NaN"})", std::nullopt, std::nullopt},
      {R"({"n": 9223372036854775808})", std::nullopt, std::nullopt},   // 2^63
      {R"({"n": 9.223372036854775808e18})", std::nullopt, std::nullopt},
      {R"({"n": -9223372036854775808})", INT64_MIN, std::nullopt},
      {R"({"n": 2147483648})", 2147483648, std::nullopt},               // 2^31
      {R"({"n": 2147483647})", 2147483647, 2147483647},
      {R"({"n": -2147483648.0})", -2147483648LL, INT32_MIN},
  };
  for (const auto& c : cases) {
    const Json body = Json::parse(c.body);
    BodyReader wide(body);
    EXPECT_EQ(wide.optional<std::int64_t>("n"), c.as_int64) << c.body;
    BodyReader narrow(body);
    EXPECT_EQ(narrow.optional<int>("n"), c.as_int32) << c.body;
    // An empty optional could also mean an absent field, so finish() must throw to show that the
    // value was refused.
    if (!c.as_int32) {
      EXPECT_THROW(narrow.finish(), ValidationError) << c.body;
    }
  }
}

TEST(Validation, QueryIntegers) {
  Request r;
  r.query = {{"limit", "20"}, {"page", "x"}, {"big", "500"}};
  // The arguments after the name are the default, the minimum and the maximum. An absent key gives
  // the default, while 500 against a maximum of 100 is refused and not lowered to 100.
  EXPECT_EQ(query_int(r, "limit", 10, 1, 100), 20);
  EXPECT_EQ(query_int(r, "absent", 10, 1, 100), 10);
  EXPECT_THROW(query_int(r, "page", 1), ValidationError);
  EXPECT_THROW(query_int(r, "big", 1, 1, 100), ValidationError);
}

}  // namespace
}  // namespace zoral::http
