// The actions records: the JSON form of the cache's list columns both ways, and the bodies sent
// to the cloud service (nothing-valued fields left out, empty lists sent).
#include "models/ai/actions.hpp"

#include <gtest/gtest.h>

namespace zoral::models::ai {
namespace {

// Checks that a list sent as a JSON value, as JSON text or as text encoded twice ends up in one
// stored text form, and that the stored text reads back as the same list. The first test runs
// writer and reader as a round trip; the second gives the reader column values the writer did not
// make. The last two go through the request records' parse functions: what a valid body becomes
// when sent on, and which bodies throw a ValidationError.
TEST(ActionLists, NormalisedBeforeStoringAndParsedBack) {
  struct Case {
    const char* name;
    CloudJson sent;
    std::string stored;
    CloudJson read_back;
  };
  // In the doubly encoded case one parse gives the text ["x", "y"] and only a second gives the
  // list. The encoded scalar takes the same two steps but ends at the bare text plain, which is
  // neither list nor object, so [] is stored. The comparison is on exact text, so the space after
  // a comma or colon is part of the stored form.
  const std::vector<Case> cases = {
      {"list", CloudJson::array({"a", "b"}), R"(["a", "b"])", CloudJson::array({"a", "b"})},
      {"object", CloudJson{{"k", 1}}, R"({"k": 1})", CloudJson{{"k", 1}}},
      {"array text", R"(["x"])", R"(["x"])", CloudJson::array({"x"})},
      {"doubly encoded", R"("[\"x\", \"y\"]")", R"(["x", "y"])", CloudJson::array({"x", "y"})},
      {"encoded scalar", R"("\"plain\"")", "[]", CloudJson::array()},
      {"garbage", "not json", "[]", CloudJson::array()},
      {"number", 5, "[]", CloudJson::array()},
      {"empty text", "", "[]", CloudJson::array()},
      {"null", nullptr, "[]", CloudJson::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stored = normalise_json_list(c.sent);
    EXPECT_EQ(stored, c.stored);
    EXPECT_EQ(parse_json_list(database::Value(stored)), c.read_back);
  }
}

TEST(ActionLists, ReadingBackUndoesDoubleEncodingAndRefusesTheRest) {
  EXPECT_EQ(parse_json_list(database::Value(R"("[\"a\"]")")), CloudJson::array({"a"}));
  EXPECT_EQ(parse_json_list(database::Value("[1, ")), CloudJson::array());
  EXPECT_EQ(parse_json_list(database::Value()), CloudJson::array());
  EXPECT_EQ(parse_json_list(database::Value(std::int64_t{3})), CloudJson::array());
  // Items that are not text are skipped, not converted: the 2 goes, and the order of the others
  // stays.
  EXPECT_EQ(json_list_texts(database::Value(R"(["a", 2, "b"])")), (std::vector<std::string>{"a", "b"}));
}

TEST(ActionRecords, CloudBodiesKeepTheFieldOrderAndLeaveOutWhatIsNothing) {
  const auto create = ActionCreate::parse(
      {{"topic_label", "Rust"}, {"frequency", "weekly"}, {"timezone", "UTC"}, {"day_of_week", 2}, {"unknown", 1}});
  // Comparing dumped text makes the key order count. The type and the 09:00 were not sent and come
  // from the record's defaults, while the unknown key is dropped.
  EXPECT_EQ(create.cloud_body().dump(),
            CloudJson({{"type", "topic_digest"},
                       {"topic_label", "Rust"},
                       {"focus_areas", CloudJson::array()},
                       {"search_queries", CloudJson::array()},
                       {"frequency", "weekly"},
                       {"day_of_week", 2},
                       {"time_of_day", "09:00"},
                       {"timezone", "UTC"}})
                .dump());
  // A null topic_label is left out just like a key that was not sent, so a null clears nothing at
  // the cloud service.
  EXPECT_EQ(ActionUpdate::parse({{"frequency", "daily"}, {"topic_label", nullptr}}).cloud_body(),
            CloudJson({{"frequency", "daily"}}));
}

TEST(ActionRecords, MissingRequiredFieldsAndWrongTypesAnswer422) {
  // Each body has one fault: no topic_label, text in place of a list, and a day sent as "2", which
  // is not converted to a number.
  const std::vector<http::Json> bodies = {
      {{"frequency", "weekly"}, {"timezone", "UTC"}},
      {{"topic_label", "x"}, {"frequency", "weekly"}, {"timezone", "UTC"}, {"focus_areas", "a"}},
      {{"topic_label", "x"}, {"frequency", "weekly"}, {"timezone", "UTC"}, {"day_of_week", "2"}},
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    EXPECT_THROW(ActionCreate::parse(body), http::ValidationError);
  }
  // The type of the items is checked too, not just that the value is a list.
  EXPECT_THROW(ActionUpdate::parse({{"focus_areas", {1, 2}}}), http::ValidationError);
  EXPECT_THROW(ParseTopicRequest::parse(http::Json::object()), http::ValidationError);
}

}  // namespace
}  // namespace zoral::models::ai
