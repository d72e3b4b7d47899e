// Field rules shared by request records: required columns that refuse null, and fields checked
// or rewritten to their stored form (dates, times, vocabularies, lengths, ranges), each rule with
// what the API reference says of it. Pure validation on top of http::BodyReader; problems are
// collected in the reader.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/validation.hpp"
#include "utils/field.hpp"

namespace zoral::models {

// Checks one sent value of type T and may rewrite it to its stored form; answers the problem, if
// any. `schema` holds the JSON Schema keywords that say the same to a reader of the API reference
// ({"format": "date"}, {"enum": [...]}, {"minLength": 1, "maxLength": 100}).
template <class T>
struct Rule {
  std::function<std::optional<http::ValidationIssue>(T& value)> check;
  nlohmann::json schema = nlohmann::json::object();

  std::optional<http::ValidationIssue> operator()(T& value) const { return check(value); }
};
using TextRule = Rule<std::string>;

// The rule that takes every value as it is.
template <class T>
const Rule<T>& any_value() {
  static const Rule<T> rule = {[](T&) -> std::optional<http::ValidationIssue> { return std::nullopt; }};
  return rule;
}

// YYYY-MM-DD of a real day.
const TextRule& date_rule();
// An ISO 8601 date-time, kept as sent.
const TextRule& datetime_text_rule();
// HH:MM or HH:MM:SS[.ffffff][offset], stored as HH:MM:SS[.ffffff][+HH:MM].
const TextRule& time_of_day_rule();
// One of `choices` exactly; a refusal names them, with the problem type `type`.
TextRule choice_rule(std::initializer_list<std::string_view> choices, std::string type = "enum");
TextRule choice_rule(std::vector<std::string> choices, std::string type = "enum");
// Between `min` and `max` characters (code points).
TextRule length_rule(std::size_t min, std::size_t max);
// A whole number from `min` to `max`.
Rule<std::int64_t> range_rule(std::int64_t min, std::int64_t max);

// The longest recording a duration may name: one week, in seconds.
inline constexpr double kMaxRecordingSeconds = 7 * 24 * 3600;
// A length of a recording in seconds, from 0 to kMaxRecordingSeconds (a negative length and 1e308
// are refused).
const Rule<double>& duration_seconds_rule();
// A JSON object (a dictionary), taken as it is.
const Rule<nlohmann::json>& object_rule();
// A list of texts that holds at least one item (the ids of a reorder).
const Rule<std::vector<std::string>>& non_empty_list_rule();

// The value with `rule` applied; a problem is recorded in `reader` under `key` and answers nothing.
template <class T>
std::optional<T> apply_rule(http::BodyReader& reader, std::string_view key, std::optional<T> value,
                            const Rule<T>& rule) {
  if (!value) return value;
  if (auto problem = rule(*value)) {
    reader.add_issue(key, problem->msg, problem->type);
    return std::nullopt;
  }
  return value;
}
template <class T>
utils::Field<T> apply_rule(http::BodyReader& reader, std::string_view key, utils::Field<T> field,
                           const Rule<T>& rule) {
  if (!field.has_value()) return field;
  auto value = apply_rule(reader, key, std::optional<T>(field.value()), rule);
  return value ? utils::Field<T>::of(std::move(*value)) : utils::Field<T>{};
}

// A required length of a recording in seconds by duration_seconds_rule; a refused one answers 0.
double required_duration_seconds(http::BodyReader& reader, std::string_view key);

// A required list of texts by non_empty_list_rule; a refused one answers an empty list.
std::vector<std::string> required_non_empty_list(http::BodyReader& reader, std::string_view key);

// The problems `reader` collected, with their locations moved under `prefix` (an item of a list
// inside a body: ["body", "attendees", 2]); finishing the item's reader takes them out.
std::vector<http::ValidationIssue> issues_under(const http::BodyReader& reader, const nlohmann::json& prefix);
// One 422 with the body's own problems first, then those of its nested items.
void finish_with(const http::BodyReader& reader, std::vector<http::ValidationIssue> nested_issues);

// A partial-update key whose column the stored record requires: a null is refused as a wrong type,
// so it can never clear the column.
template <class T>
utils::Field<T> non_null_field(http::BodyReader& reader, std::string_view key) {
  utils::Field<T> field = reader.field<T>(key);
  if (field.is_null()) {
    const http::ValidationIssue issue = http::type_issue<T>({});
    reader.add_issue(key, issue.msg, issue.type);
    return {};
  }
  return field;
}

}  // namespace zoral::models
