// Request records that list their body fields once. Such a record has
//   template <class Fields> static void body_fields(Fields& in) {
//     in.required("name", &FindCreate::name).optional("date_added", &FindCreate::date_added, date_rule());
//   }
// naming each key, in the order its problems are reported, with how it may be sent:
//   required(key, member[, rule])   must be sent, and not as null (member T)
//   optional(key, member[, rule])   may be left out or sent as null, both meaning "not given"
//                                   (member std::optional<T>, or a T that keeps its default)
//   clearable(key, member[, rule])  a partial update's key: left out keeps, null clears (Field<T>)
//   non_null(key, member[, rule])   may be left out (a Field<T> stays absent, a T keeps its
//                                   default); null is refused, as for a column the record requires
//   checked(key, rule)              must be sent, and pass `rule` (a Rule<T> for a value of type
//                                   T), but is not kept: a key older clients send and the
//                                   record checks without storing it
//   check(function, words)          a check across the keys read before it, or of a form no rule
//                                   states alone: function(reader, record) adds its problems to
//                                   the reader; `words` say what it checks in the reference
//   optional_moment(key, member)    as optional, an ISO 8601 date-time text read into a time
//   required_items(key, member)     a list of records, each read by its own body_fields (member
//                                   std::vector<Item>); an item's problems are reported under its
//                                   key and index, after the body's own problems
//   optional_items(key, member)     as required_items, but may be left out or sent as null (member
//                                   std::vector<Item> stays empty, std::optional<std::vector<Item>> empty)
// A rule (models/record_fields.hpp) checks the sent value and may rewrite it. From that one list
// come both the record's parse (parse_body: 422 naming every problem; unknown keys ignored) and
// its JSON Schema in the API reference (body_schema). Pure; no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/validation.hpp"
#include "models/record_fields.hpp"
#include "models/record_schema.hpp"
#include "utils/field.hpp"
#include "utils/timezone.hpp"

namespace zoral::models {

namespace detail {
template <class T>
inline constexpr bool is_field = false;
template <class T>
inline constexpr bool is_field<utils::Field<T>> = true;

template <class Member>
struct SentType {
  using type = Member;
};
template <class T>
struct SentType<std::optional<T>> {
  using type = T;
};
template <class T>
struct SentType<utils::Field<T>> {
  using type = T;
};
}  // namespace detail

// The type a key's value is sent as: the member's type without optional or Field.
template <class Member>
using sent_type = typename detail::SentType<Member>::type;

// Fills a record from a body, one key at a time, collecting the problems in the reader.
template <class Record>
class BodyParser {
 public:
  BodyParser(http::BodyReader& reader, Record& record) : reader_(reader), record_(record) {}

  template <class M>
  BodyParser& required(std::string_view key, M Record::*member, const Rule<sent_type<M>>& rule = any_value<sent_type<M>>()) {
    if (auto value = apply_rule(reader_, key, reader_.required<M>(key), rule)) record_.*member = std::move(*value);
    return *this;
  }
  template <class M>
  BodyParser& optional(std::string_view key, M Record::*member, const Rule<sent_type<M>>& rule = any_value<sent_type<M>>()) {
    auto value = apply_rule(reader_, key, reader_.optional<sent_type<M>>(key), rule);
    if constexpr (detail::is_optional<M>) record_.*member = std::move(value);
    else if (value) record_.*member = std::move(*value);
    return *this;
  }
  template <class T>
  BodyParser& clearable(std::string_view key, utils::Field<T> Record::*member, const Rule<T>& rule = any_value<T>()) {
    record_.*member = apply_rule(reader_, key, reader_.field<T>(key), rule);
    return *this;
  }
  template <class M>
  BodyParser& non_null(std::string_view key, M Record::*member, const Rule<sent_type<M>>& rule = any_value<sent_type<M>>()) {
    auto field = apply_rule(reader_, key, non_null_field<sent_type<M>>(reader_, key), rule);
    if constexpr (detail::is_field<M>) record_.*member = std::move(field);
    else if (field.has_value()) record_.*member = field.value();
    return *this;
  }
  template <class T>
  BodyParser& checked(std::string_view key, const Rule<T>& rule) {
    apply_rule(reader_, key, reader_.required<T>(key), rule);
    return *this;
  }
  BodyParser& check(void (*function)(http::BodyReader&, const Record&), std::string_view) {
    function(reader_, record_);
    return *this;
  }
  BodyParser& optional_moment(std::string_view key, std::optional<utils::DateTime> Record::*member) {
    const auto text = reader_.optional<std::string>(key);
    if (!text) return *this;
    record_.*member = utils::parse_datetime(*text);
    if (!(record_.*member)) reader_.add_issue(key, "Input should be a valid datetime", "datetime_from_date_parsing");
    return *this;
  }
  template <class Item>
  BodyParser& required_items(std::string_view key, std::vector<Item> Record::*member) {
    if (auto items = read_items<Item>(key, reader_.required<http::Json>(key))) record_.*member = std::move(*items);
    return *this;
  }
  template <class M>
  BodyParser& optional_items(std::string_view key, M Record::*member) {
    if (auto items = read_items<typename sent_type<M>::value_type>(key, reader_.optional<http::Json>(key)))
      record_.*member = std::move(*items);
    return *this;
  }

  // The problems of the items of lists, each located under its body key and index.
  std::vector<http::ValidationIssue> take_item_issues() { return std::move(item_issues_); }

 private:
  template <class Item>
  std::optional<std::vector<Item>> read_items(std::string_view key, const std::optional<http::Json>& items) {
    if (!items) return std::nullopt;
    if (!items->is_array()) {
      reader_.add_issue(key, "Input should be a valid list", "list_type");
      return std::nullopt;
    }
    std::vector<Item> parsed(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      http::BodyReader item_reader((*items)[i]);
      BodyParser<Item> item_parser(item_reader, parsed[i]);
      Item::body_fields(item_parser);
      const auto at = nlohmann::json::array({"body", std::string(key), i});
      for (auto& issue : issues_under(item_reader, at)) item_issues_.push_back(std::move(issue));
      for (auto& issue : item_parser.take_item_issues()) item_issues_.push_back(moved_under(at, std::move(issue)));
    }
    return parsed;
  }

  // An issue of an item's own list, located under the item: ["body", key, i] before its path.
  static http::ValidationIssue moved_under(const nlohmann::json& at, http::ValidationIssue issue) {
    nlohmann::json loc = at;
    for (std::size_t part = 1; part < issue.loc.size(); ++part) loc.push_back(issue.loc[part]);
    issue.loc = std::move(loc);
    return issue;
  }

  http::BodyReader& reader_;
  Record& record_;
  std::vector<http::ValidationIssue> item_issues_;
};

// The record that `body` holds; throws http::ValidationError (422) naming every problem.
template <class Record>
Record parse_body(const http::Json& body) {
  http::BodyReader reader(body);
  Record record{};
  BodyParser<Record> parser(reader, record);
  Record::body_fields(parser);
  finish_with(reader, parser.take_item_issues());
  return record;
}

template <class Record>
Schema body_schema(Schema& components);

// Writes the JSON Schema of a record's body, one key at a time. A key that may be left out and
// keeps a default shows it; "x-null" says what a null does where one is taken ("ignored": as if
// left out; "clears": empties the stored value); "x-kept": false marks a key checked, never kept.
template <class Record>
class BodySchemaWriter {
 public:
  explicit BodySchemaWriter(Schema& components) : components_(components) {}

  template <class M>
  BodySchemaWriter& required(std::string_view key, M Record::*, const Rule<sent_type<M>>& rule = any_value<sent_type<M>>()) {
    add<M>(key, rule, nullptr);
    required_.push_back(std::string(key));
    return *this;
  }
  template <class M>
  BodySchemaWriter& optional(std::string_view key, M Record::*member,
                             const Rule<sent_type<M>>& rule = any_value<sent_type<M>>()) {
    add<M>(key, rule, "ignored");
    with_default(key, member);
    return *this;
  }
  template <class T>
  BodySchemaWriter& clearable(std::string_view key, utils::Field<T> Record::*, const Rule<T>& rule = any_value<T>()) {
    add<utils::Field<T>>(key, rule, "clears");
    return *this;
  }
  template <class M>
  BodySchemaWriter& non_null(std::string_view key, M Record::*member,
                             const Rule<sent_type<M>>& rule = any_value<sent_type<M>>()) {
    add<M>(key, rule, nullptr);
    with_default(key, member);
    return *this;
  }
  template <class T>
  BodySchemaWriter& checked(std::string_view key, const Rule<T>& rule) {
    add<T>(key, rule, nullptr);
    required_.push_back(std::string(key));
    properties_[std::string(key)]["x-kept"] = false;
    return *this;
  }
  BodySchemaWriter& check(void (*)(http::BodyReader&, const Record&), std::string_view words) {
    description_ += (description_.empty() ? "" : " ") + std::string(words);
    return *this;
  }
  BodySchemaWriter& optional_moment(std::string_view key, std::optional<utils::DateTime> Record::*) {
    add<std::optional<std::string>>(key, Rule<std::string>{{}, {{"format", "date-time"}}}, "ignored");
    return *this;
  }
  template <class Item>
  BodySchemaWriter& required_items(std::string_view key, std::vector<Item> Record::*) {
    properties_[std::string(key)] = items_schema<Item>();
    required_.push_back(std::string(key));
    return *this;
  }
  template <class M>
  BodySchemaWriter& optional_items(std::string_view key, M Record::*) {
    Schema schema = nullable(items_schema<typename sent_type<M>::value_type>());
    schema["x-null"] = "ignored";
    properties_[std::string(key)] = std::move(schema);
    return *this;
  }

  Schema take() {
    Schema schema = {{"type", "object"}, {"properties", std::move(properties_)}};
    if (!required_.empty()) schema["required"] = std::move(required_);
    if (!description_.empty()) schema["description"] = std::move(description_);
    return schema;
  }

 private:
  template <class M>
  void add(std::string_view key, const Rule<sent_type<M>>& rule, const char* null_means) {
    Schema schema = value_schema<sent_type<M>>(components_);
    for (const auto& [keyword, value] : rule.schema.items()) schema[keyword] = value;
    if (null_means) {
      schema = nullable(std::move(schema));
      schema["x-null"] = null_means;
    }
    properties_[std::string(key)] = std::move(schema);
  }
  template <class Item>
  Schema items_schema() {
    return {{"type", "array"}, {"items", body_schema<Item>(components_)}};
  }
  // The value a key left out keeps, for a member that holds one.
  template <class M>
  void with_default(std::string_view key, M Record::*member) {
    if constexpr (!detail::is_optional<M> && !detail::is_field<M>) properties_[std::string(key)]["default"] = defaults_.*member;
  }

  Schema& components_;
  Record defaults_{};
  Schema properties_ = Schema::object();
  Schema required_ = Schema::array();
  std::string description_;  // what the record's checks across keys say
};

// The schema of a route's body that `Record` lists; the record itself goes into `components`.
template <class Record>
Schema body_schema(Schema& components) {
  return component_ref(components, record_name(typeid(Record)), [](Schema& shared) {
    BodySchemaWriter<Record> writer(shared);
    Record::body_fields(writer);
    return writer.take();
  });
}

}  // namespace zoral::models
