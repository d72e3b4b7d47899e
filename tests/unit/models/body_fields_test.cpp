// Field lists of request records (models/body_fields.hpp) and the schemas made from records
// (models/record_schema.hpp): each way a key may be sent parses as the schema says it does, and
// a reply schema follows the field types, a record that holds its own kind included. Pure.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/body_fields.hpp"
#include "models/record_schema.hpp"

namespace zoral::models {
namespace {

using nlohmann::json;

// One key of each kind, in the order their problems are reported.
struct Sample {
  std::string name;
  // An optional ends up empty both for null and for a key left out, so code using the record
  // cannot tell the two apart.
  std::optional<std::string> day;
  // The initialiser is the default: it stays when the key is left out or null, and the schema
  // publishes it.
  std::int64_t count = 3;
  // A Field tells three states apart: left out (present() is false), sent as null (is_null()) and
  // sent with a value.
  utils::Field<std::string> note;
  utils::Field<bool> flag;
  std::vector<std::string> ids{"x"};

  // One list serves both parse_body and body_schema, so a key added here changes the parse and the
  // published schema together. Member pointers say where each value goes, so no record is needed
  // to describe the fields.
  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("name", &Sample::name).optional("day", &Sample::day, date_rule());
    // The kinds differ in what null does: optional treats it as left out, clearable records it,
    // and non_null refuses it. A rule such as the range 1 to 5 does not run on an ignored null.
    in.optional("count", &Sample::count, range_rule(1, 5)).clearable("note", &Sample::note);
    in.non_null("flag", &Sample::flag).non_null("ids", &Sample::ids, non_empty_list_rule());
  }
};

// The types of the 422's items, in order; empty when the body parses.
template <class Record = Sample>
std::vector<std::string> problems(const json& body) {
  // The parsed record is thrown away, as only the refusal matters here. An exception of another
  // type is not caught and fails the test.
  try {
    parse_body<Record>(body);
  } catch (const http::ValidationError& error) {
    std::vector<std::string> types;
    // Only the second part of the location, the key after "body", is kept. That is enough for flat
    // bodies; party_problems joins the full path for nested ones.
    for (const auto& item : error.detail()) types.push_back(item["loc"][1].get<std::string>() + ":" + item["type"].get<std::string>());
    return types;
  }
  return {};
}

TEST(BodyFields, EachKindTakesAndRefusesWhatItSays) {
  struct Case {
    const char* body;
    std::vector<std::string> problems;
  };
  // One parse reports every bad key instead of stopping at the first, as the last case shows with
  // five problems. There "3" and "no" are not converted to a number or a flag, and a day of 2 is
  // reported as a wrong type, not as a bad date, so the type is settled before the rule.
  const Case cases[] = {
      {R"({"name": "a"})", {}},
      {R"({})", {"name:missing"}},
      {R"({"name": null})", {"name:string_type"}},
      {R"({"name": "a", "day": null, "count": null, "note": null})", {}},
      {R"({"name": "a", "day": "not a day"})", {"day:date_from_datetime_parsing"}},
      {R"({"name": "a", "count": 9})", {"count:less_than_equal"}},
      {R"({"name": "a", "flag": null, "ids": null})", {"flag:bool_type", "ids:list_type"}},
      {R"({"name": "a", "ids": []})", {"ids:too_short"}},
      {R"({"name": 1, "day": 2, "count": "3", "note": 4, "flag": "no"})",
       {"name:string_type", "day:string_type", "count:int_type", "note:string_type", "flag:bool_type"}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems(json::parse(c.body)), c.problems) << c.body;
}

TEST(BodyFields, LeftOutKeepsTheDefaultAndNullClearsOnlyAClearableKey) {
  const auto absent = parse_body<Sample>(json{{"name", "a"}});
  EXPECT_EQ(absent.count, 3);
  EXPECT_FALSE(absent.day.has_value());
  EXPECT_FALSE(absent.note.present());
  EXPECT_FALSE(absent.flag.present());
  EXPECT_EQ(absent.ids, std::vector<std::string>{"x"});

  const auto sent = parse_body<Sample>(
      json{{"name", "a"}, {"day", "2026-01-05"}, {"count", nullptr}, {"note", nullptr}, {"flag", true}, {"ids", {"y"}}});
  EXPECT_EQ(sent.day, "2026-01-05");
  EXPECT_EQ(sent.count, 3);  // null: as if left out
  EXPECT_TRUE(sent.note.is_null());
  EXPECT_TRUE(sent.flag.value());
  EXPECT_EQ(sent.ids, std::vector<std::string>{"y"});
}

TEST(BodyFields, SchemaSaysWhatTheParseDoes) {
  // body_schema returns only a reference and adds the record's own schema to this object under its
  // name, so the object has to outlive the call and be looked up afterwards.
  Schema components = Schema::object();
  const Schema ref = body_schema<Sample>(components);
  // The name is asked for, not written out, because Sample is in an unnamed namespace, and how
  // that appears in a type's name is up to the compiler.
  const std::string name = record_name(typeid(Sample));
  EXPECT_EQ(ref, Schema({{"$ref", "#/components/schemas/" + name}}));
  const Schema& schema = components.at(name);
  // flag and ids refuse null but may be left out, so they are not listed as required.
  EXPECT_EQ(schema["required"], Schema::array({"name"}));
  const Schema& fields = schema["properties"];
  EXPECT_EQ(fields["name"], Schema({{"type", "string"}}));
  EXPECT_EQ(fields["day"], Schema({{"type", {"string", "null"}}, {"format", "date"}, {"x-null", "ignored"}}));
  // A rule's keywords come in no set order.
  EXPECT_EQ(json::parse(fields["count"].dump()),
            json({{"type", {"integer", "null"}}, {"minimum", 1}, {"maximum", 5}, {"x-null", "ignored"}, {"default", 3}}));
  EXPECT_EQ(fields["note"], Schema({{"type", {"string", "null"}}, {"x-null", "clears"}}));
  // The type has no null because null is refused, and there is no default because an unsent Field
  // holds no value.
  EXPECT_EQ(fields["flag"], Schema({{"type", "boolean"}}));
  EXPECT_EQ(fields["ids"], Schema({{"type", "array"}, {"items", {{"type", "string"}}}, {"minItems", 1}, {"default", {"x"}}}));
}

// A body with lists of records that list their own fields.
struct Guest {
  std::string email;
  std::string answer = "maybe";

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("email", &Guest::email).optional("answer", &Guest::answer, choice_rule({"yes", "no", "maybe"}));
  }
};

struct Party {
  std::string title;
  std::vector<Guest> guests;
  // The optional around the list keeps "not sent" apart from "sent empty", which a plain vector
  // could not do.
  std::optional<std::vector<Guest>> hosts;

  template <class Fields>
  static void body_fields(Fields& in) {
    // The items variants read each element through Guest's own body_fields, so the rules for a
    // guest are written once and hold in both lists.
    in.required("title", &Party::title).required_items("guests", &Party::guests).optional_items("hosts", &Party::hosts);
  }
};

// "loc:type" of every problem of a party's body, in order; empty when it parses.
std::vector<std::string> party_problems(const json& body) {
  try {
    parse_body<Party>(body);
  } catch (const http::ValidationError& error) {
    std::vector<std::string> problems;
    for (const auto& item : error.detail()) {
      std::string loc;
      // A location mixes keys with list indexes, and an index is a number that has to be dumped to
      // become text: ["body", "guests", 1, "email"] becomes body.guests.1.email.
      for (const auto& part : item["loc"]) loc += (loc.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
      problems.push_back(loc + ":" + item["type"].get<std::string>());
    }
    return problems;
  }
  return {};
}

TEST(BodyFieldsItems, EachItemIsReadByItsOwnListAndItsProblemsComeAfterTheBodysUnderItsIndex) {
  struct Case {
    const char* body;
    std::vector<std::string> problems;
  };
  // A value that is not a list gives one problem on its key and no items are read; a single object
  // is not taken as a list of one. An item that is not an object gives one problem at its index,
  // with no key after it.
  const Case cases[] = {
      {R"({"title": "t", "guests": []})", {}},
      {R"({"title": "t", "guests": [{"email": "a"}], "hosts": null})", {}},
      {R"({"title": "t"})", {"body.guests:missing"}},
      {R"({"title": "t", "guests": null})", {"body.guests:list_type"}},
      {R"({"title": "t", "guests": {"email": "a"}, "hosts": "b"})", {"body.guests:list_type", "body.hosts:list_type"}},
      // The body's own problem first, though its key comes after the lists.
      {R"({"guests": [{"email": "a"}, {"answer": "never"}], "hosts": [{"email": 1}]})",
       {"body.title:missing", "body.guests.1.email:missing", "body.guests.1.answer:enum", "body.hosts.0.email:string_type"}},
      {R"({"title": "t", "guests": ["a"]})", {"body.guests.0:model_attributes_type"}},
  };
  for (const auto& c : cases) EXPECT_EQ(party_problems(json::parse(c.body)), c.problems) << c.body;
}

TEST(BodyFieldsItems, ItemsKeepTheirDefaultsAndALeftOutOptionalListStaysEmpty) {
  const auto party = parse_body<Party>(json::parse(R"({"title": "t", "guests": [{"email": "a"}, {"email": "b", "answer": "no"}]})"));
  // The checks below index the second guest, so a wrong size must end the test here.
  ASSERT_EQ(party.guests.size(), 2u);
  EXPECT_EQ(party.guests[0].answer, "maybe");
  EXPECT_EQ(party.guests[1].email, "b");
  EXPECT_EQ(party.guests[1].answer, "no");
  EXPECT_FALSE(party.hosts.has_value());
  // An empty list that was sent is kept as an empty list inside the optional, unlike the left-out
  // one above.
  const auto sent_empty = parse_body<Party>(json::parse(R"({"title": "t", "guests": [], "hosts": []})"));
  ASSERT_TRUE(sent_empty.hosts.has_value());
  EXPECT_TRUE(sent_empty.hosts->empty());
}

TEST(BodyFieldsItems, SchemaNamesTheItemRecordOnce) {
  Schema components = Schema::object();
  // Describing Party also adds Guest to the components, although only Party is asked for.
  body_schema<Party>(components);
  // Both lists must point at this same reference and differ only in whether null is allowed.
  const Schema item = {{"$ref", "#/components/schemas/" + record_name(typeid(Guest))}};
  const Schema& party = components.at(record_name(typeid(Party)));
  EXPECT_EQ(party["required"], Schema::array({"title", "guests"}));
  EXPECT_EQ(party["properties"]["guests"], Schema({{"type", "array"}, {"items", item}}));
  EXPECT_EQ(party["properties"]["hosts"],
            Schema({{"type", {"array", "null"}}, {"items", item}, {"x-null", "ignored"}}));
  EXPECT_EQ(components.at(record_name(typeid(Guest)))["required"], Schema::array({"email"}));
}

// A key checked but never kept, and a check across keys whose problems follow every key's.
struct Checked {
  std::string code;
  std::string label;

  template <class Fields>
  static void body_fields(Fields& in) {
    // checked takes a rule but no member pointer, so the value is validated and then dropped. It
    // still counts as required.
    in.required("code", &Checked::code).checked("legacy", any_value<std::string>()).required("label", &Checked::label);
    // The function runs once all keys have been read, and the text beside it becomes the schema's
    // description.
    in.check(&code_is_upper_case, "`code` is upper case.");
  }
  // The check runs even when other keys have failed, so the record may be only partly filled. A
  // check must therefore ask the reader about each key it relies on.
  static void code_is_upper_case(http::BodyReader& reader, const Checked& record) {
    if (!reader.sent_text("code")) return;  // its own problem is reported already
    // Only the letters a to z count as lower case, and returning at the first one keeps it to one
    // problem however many there are.
    for (const char c : record.code)
      if (c >= 'a' && c <= 'z') return reader.add_issue("code", "Input should be upper case", "code_case");
  }
};

TEST(BodyFields, ACheckedKeyMustBeSentAndACheckReportsAfterEveryKey) {
  struct Case {
    const char* body;
    std::vector<std::string> problems;
  };
  // In the third case the null label is reported before code_case, though code is the first key:
  // key problems come first, then checks. When code is missing or is the number 5, only that
  // problem is reported and the check adds none.
  const Case cases[] = {
      {R"({"code": "AB", "legacy": "x", "label": "l"})", {}},
      {R"({"code": "ab", "label": "l"})", {"legacy:missing", "code:code_case"}},
      {R"({"code": "ab", "legacy": null, "label": null})", {"legacy:string_type", "label:string_type", "code:code_case"}},
      {R"({"code": 5, "legacy": 1, "label": "l"})", {"code:string_type", "legacy:string_type"}},
      {R"({"legacy": "x", "label": "l"})", {"code:missing"}},
  };
  for (const auto& c : cases) EXPECT_EQ(problems<Checked>(json::parse(c.body)), c.problems) << c.body;

  Schema components = Schema::object();
  body_schema<Checked>(components);
  const Schema& schema = components.at(record_name(typeid(Checked)));
  EXPECT_EQ(schema["required"], Schema::array({"code", "legacy", "label"}));
  // x-kept tells readers of the schema that the key must be sent but its value is not stored.
  EXPECT_EQ(schema["properties"]["legacy"], Schema({{"type", "string"}, {"x-kept", false}}));
  EXPECT_EQ(schema["description"], "`code` is upper case.");
}

// A reply record that holds records of its own kind.
struct Branch {
  std::string id;
  std::optional<std::int64_t> size;
  // A vector of the type still being defined is allowed for std::vector since C++17, and it is
  // what makes the schema refer to itself.
  std::vector<Branch> children;
  std::optional<utils::DateTime> seen_at;

  // Unlike body_fields, this hands over the values of one record under their names. Each call
  // returns something that can be called again, which lets the fields be chained.
  template <class Fields>
  void fields(Fields& out) const {
    out("id", id)("size", size)("children", children)("seen_at", seen_at);
  }
};

TEST(RecordSchema, ReplyFieldsFollowTheirTypesAndARecordIsNamedOnce) {
  Schema components = Schema::object();
  const Schema list = reply_schema<std::vector<Branch>>(components);
  const std::string name = record_name(typeid(Branch));
  const Schema ref = {{"$ref", "#/components/schemas/" + name}};
  EXPECT_EQ(list, Schema({{"type", "array"}, {"items", ref}}));
  // One component shows that the recursion ends: on meeting Branch again inside children, the
  // schema uses the reference instead of describing it a second time.
  ASSERT_EQ(components.size(), 1u);
  const Schema& schema = components.at(name);
  // Optional fields are required as well: the schema promises that the key is there and lets its
  // value be null.
  EXPECT_EQ(schema["required"], Schema::array({"id", "size", "children", "seen_at"}));
  EXPECT_EQ(schema["properties"]["size"], Schema({{"type", {"integer", "null"}}}));
  EXPECT_EQ(schema["properties"]["children"], Schema({{"type", "array"}, {"items", ref}}));
  EXPECT_EQ(schema["properties"]["seen_at"], Schema({{"type", {"string", "null"}}, {"format", "date-time"}}));
}

TEST(RecordSchema, NamesARecordBelowTheModelsNamespace) {
  // The namespace is dropped from the published name, so only the record's own name is left.
  EXPECT_EQ(record_name(typeid(BaseDBModel)), "BaseDBModel");
}

}  // namespace
}  // namespace zoral::models
