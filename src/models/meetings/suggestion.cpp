// The confidence normalisation, row readers, JSON shapes and body parsing of suggestions and rules.
#include "models/meetings/suggestion.hpp"

#include <algorithm>
#include <cmath>

#include "http/validation.hpp"
#include "models/base.hpp"
#include "models/record_fields.hpp"
#include "models/reply_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::meetings {
namespace {

using http::BodyReader;
using nlohmann::ordered_json;

// This lies above kCardConfidence (40), so a suggestion whose confidence cannot be read still
// passes the card threshold.
constexpr int kDefaultConfidence = 50;

// The whole word must match once lowered: "HIGH" gives 85, but a number written as text, such as
// "85", is not parsed and gives 50.
int confidence_of_text(const std::string& text) {
  const std::string lower = utils::lower_ascii(text);
  if (lower == "high") return 85;
  if (lower == "medium") return 60;
  if (lower == "low") return 30;
  return kDefaultConfidence;
}

// A stored confidence: an integer as written, a text mapped like a reply's.
int stored_confidence(const database::Value& value) {
  // The clamp works on 64 bits before the value is narrowed to int: 4294967297 becomes 100, where
  // narrowing first would typically leave 1. A stored -5 becomes 0.
  if (value.is_int()) return static_cast<int>(std::clamp<std::int64_t>(value.as_int(), 0, 100));
  // The double is wrapped as a JSON float and takes that branch of normalize_confidence, so 72.9
  // becomes 72.
  if (value.is_double()) return normalize_confidence(value.as_double());
  if (value.is_text()) return confidence_of_text(value.as_text());
  return kDefaultConfidence;
}

// The result is an object in each case, so readers of the content can look up keys. The text
// "[1,2]" parses but is no object and becomes {"raw": "[1,2]"}; a value without text becomes
// {"raw": null}.
nlohmann::json stored_content(const database::Value& value) {
  const auto text = value.as_optional_text();
  if (text) {
    // The false argument turns parse exceptions off: malformed text comes back as a discarded
    // value, which the next line tests.
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return {{"raw", text ? nlohmann::json(*text) : nlohmann::json()}};
}

// Problems leave by two routes: a value that is not an object is reported on the outer reader,
// while problems inside the object go to `issues`, which the caller must hand on when it finishes.
std::optional<EventOverrides> parse_overrides(BodyReader& reader, std::vector<http::ValidationIssue>& issues) {
  const auto value = reader.optional<nlohmann::json>("event_overrides");
  if (!value) return std::nullopt;
  if (!value->is_object()) {
    reader.add_issue("event_overrides", "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  BodyReader nested(*value);
  EventOverrides overrides;
  // A failed key leaves an empty text and reading goes on, so one pass gathers the problems of all
  // three keys.
  overrides.start_time = nested.required<std::string>("start_time").value_or("");
  overrides.end_time = nested.required<std::string>("end_time").value_or("");
  overrides.timezone = nested.required<std::string>("timezone").value_or("");
  // The nested reader starts at the inner object, so its issues need this prefix to be located
  // from the body's root.
  const auto found = issues_under(nested, nlohmann::json::array({"body", "event_overrides"}));
  issues.insert(issues.end(), found.begin(), found.end());
  return overrides;
}

}  // namespace

int normalize_confidence(const nlohmann::json& value) {
  if (value.is_string()) return confidence_of_text(value.get<std::string>());
  if (value.is_number_integer() || value.is_number_unsigned()) {
    // nlohmann counts unsigned numbers as integers too, so they are singled out first. Read as
    // signed, 18446744073709551615 would turn into -1 and clamp to 0; here it gives 100.
    if (value.is_number_unsigned()) return static_cast<int>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 100));
    return static_cast<int>(std::clamp<std::int64_t>(value.get<std::int64_t>(), 0, 100));
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // NaN passes through std::clamp unchanged, and converting it to int is undefined, so it must
    // be caught before the next line. Infinities need no such test, as the clamp brings them to 0
    // or 100.
    if (std::isnan(number)) return kDefaultConfidence;
    return static_cast<int>(std::trunc(std::clamp(number, 0.0, 100.0)));
  }
  return kDefaultConfidence;
}

MeetingSuggestion MeetingSuggestion::from_row(const database::Row& row) {
  MeetingSuggestion suggestion;
  suggestion.id = text_column(row, "id").value_or("");
  suggestion.meeting_id = text_column(row, "meeting_id").value_or("");
  suggestion.suggestion_type = text_column(row, "suggestion_type").value_or("");
  suggestion.content = stored_content(row["content"]);
  suggestion.confidence = stored_confidence(row["confidence"]);
  suggestion.status = text_column(row, "status").value_or("");
  suggestion.responded_at = text_column(row, "responded_at");
  suggestion.created_at = text_column(row, "created_at");
  return suggestion;
}

ordered_json MeetingSuggestion::to_json() const { return record_tree(*this); }

// finish_with comes last, once the outer keys and the overrides have both been read, so it
// receives the problems of both together. The action is taken as any text; its value is not
// compared with a list of known actions here.
SuggestionResponse SuggestionResponse::parse(const nlohmann::json& body) {
  BodyReader reader(body);
  SuggestionResponse response;
  response.action = reader.required<std::string>("action").value_or("");
  response.auto_apply_rule = reader.optional<std::string>("auto_apply_rule");
  std::vector<http::ValidationIssue> nested;
  response.event_overrides = parse_overrides(reader, nested);
  finish_with(reader, std::move(nested));
  return response;
}

SuggestionRule SuggestionRule::from_row(const database::Row& row) {
  SuggestionRule rule;
  rule.id = text_column(row, "id").value_or("");
  rule.rule_type = text_column(row, "rule_type").value_or("");
  rule.pattern = text_column(row, "pattern").value_or("");
  rule.description = text_column(row, "description");
  // The stored flag replaces the member's default of true.
  rule.enabled = flag_column(row, "enabled");
  rule.created_at = text_column(row, "created_at");
  return rule;
}

ordered_json SuggestionRule::to_json() const { return record_tree(*this); }

}  // namespace zoral::models::meetings
