// Field rules shared by request records: required columns that refuse null, and text fields
// checked or rewritten to their stored form (dates, times, vocabularies, lengths).
// Pure validation on top of http::BodyReader; problems are collected in the reader.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/validation.hpp"
#include "utils/field.hpp"

namespace zoral::models {

// Checks one sent text and may rewrite it to its stored form; answers the problem, if any.
using TextRule = std::function<std::optional<http::ValidationIssue>(std::string& value)>;

// YYYY-MM-DD of a real day.
TextRule date_rule();
// HH:MM or HH:MM:SS[.ffffff][offset], stored as HH:MM:SS[.ffffff][+HH:MM].
TextRule time_of_day_rule();
// One of `choices` exactly.
TextRule choice_rule(std::initializer_list<std::string_view> choices);
TextRule choice_rule(std::vector<std::string> choices);
// Between `min` and `max` characters (code points).
TextRule length_rule(std::size_t min, std::size_t max);

// The value with `rule` applied; a problem is recorded in `reader` under `key`.
std::optional<std::string> apply_rule(http::BodyReader& reader, std::string_view key,
                                      std::optional<std::string> value, const TextRule& rule);
utils::Field<std::string> apply_rule(http::BodyReader& reader, std::string_view key, utils::Field<std::string> field,
                                    const TextRule& rule);

// The longest recording a duration may name: one week, in seconds.
inline constexpr double kMaxRecordingSeconds = 7 * 24 * 3600;
// A required length of a recording in seconds, from 0 to kMaxRecordingSeconds; anything else
// (a negative length, 1e308) is recorded in `reader` as a problem and answers 0.
double required_duration_seconds(http::BodyReader& reader, std::string_view key);

// A required list of texts that must hold at least one item (the ids of a reorder).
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
