// The shared field rules of request records.
// Pure functions; no I/O.
#include "models/record_fields.hpp"

#include "models/base.hpp"
#include "utils/field.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::models {
namespace {

// The location stays null because a rule does not know which key it checks; apply_rule passes on
// only the message and type, and adds the key itself.
http::ValidationIssue issue(std::string msg, std::string type) { return {http::Json(), std::move(msg), std::move(type)}; }

// Builds a rule from a function that answers the stored form, or nothing for a text it refuses.
// The closure copies the function pointer, message and type, so the rule outlives this call.
TextRule canonical_form_rule(std::optional<std::string> (*canonical)(std::string_view), std::string msg,
                             std::string type, nlohmann::json schema) {
  return {[=](std::string& value) -> std::optional<http::ValidationIssue> {
            auto stored = canonical(value);
            if (!stored) return issue(msg, type);
            // The caller's text is overwritten only after it was accepted; a refused one stays as
            // sent.
            value = std::move(*stored);
            return std::nullopt;
          },
          std::move(schema)};
}

// 'a', 'b' or 'c'
std::string quoted_choices(const std::vector<std::string>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // With three choices, i = 1 adds ", " and i = 2 adds " or ", since 2 + 1 is the size. A single
    // choice gets no separator.
    if (i > 0) text += i + 1 == choices.size() ? " or " : ", ";
    text += "'" + choices[i] + "'";
  }
  return text;
}

}  // namespace

const TextRule& date_rule() {
  static const TextRule rule = canonical_form_rule(utils::iso_date, "Input should be a valid date in the format YYYY-MM-DD",
                                                   "date_from_datetime_parsing", {{"format", "date"}});
  return rule;
}

const TextRule& datetime_text_rule() {
  static const TextRule rule = {[](std::string& value) -> std::optional<http::ValidationIssue> {
                                  // The parsed time is only tested and then dropped, so two
                                  // spellings of the same moment remain different texts.
                                  if (utils::parse_datetime(value)) return std::nullopt;
                                  return issue("Input should be a valid datetime", "datetime_parsing");
                                },
                                {{"format", "date-time"}}};
  return rule;
}

const TextRule& time_of_day_rule() {
  static const TextRule rule =
      canonical_form_rule(utils::iso_time_of_day, "Input should be in a valid time format", "time_parsing",
                          {{"description", "HH:MM or HH:MM:SS[.ffffff], an offset allowed"}});
  return rule;
}

TextRule choice_rule(std::initializer_list<std::string_view> choices, std::string type) {
  // The choices are copied into strings because the rule may outlive the list and the texts its
  // views point to.
  return choice_rule(std::vector<std::string>(choices.begin(), choices.end()), std::move(type));
}

// The message, the schema and the check all come from the same `allowed`, so they cannot disagree.
// An empty list would refuse every value.
TextRule choice_rule(std::vector<std::string> allowed, std::string type) {
  std::string msg = "Input should be " + quoted_choices(allowed);
  nlohmann::json schema = {{"enum", allowed}};
  return {[allowed, msg, type](std::string& value) -> std::optional<http::ValidationIssue> {
            for (const auto& choice : allowed)
              if (value == choice) return std::nullopt;
            return issue(msg, type);
          },
          std::move(schema)};
}

TextRule length_rule(std::size_t min, std::size_t max) {
  nlohmann::json schema = {{"minLength", min}, {"maxLength", max}};
  // A minimum of 0 excludes nothing, so the schema leaves it out.
  if (min == 0) schema.erase("minLength");
  return {[=](std::string& value) -> std::optional<http::ValidationIssue> {
            // Counts code points, not bytes: an emoji of four UTF-8 bytes and one code point
            // counts as 1. Both bounds are inclusive, so with 1 and 100, an empty text and one of
            // 101 are refused.
            const std::size_t length = utils::code_point_length(value);
            if (length < min)
              return issue("String should have at least " + std::to_string(min) + (min == 1 ? " character" : " characters"),
                           "string_too_short");
            if (length > max)
              return issue("String should have at most " + std::to_string(max) + " characters", "string_too_long");
            return std::nullopt;
          },
          std::move(schema)};
}

Rule<std::int64_t> range_rule(std::int64_t min, std::int64_t max) {
  // Both bounds are accepted values, in line with "minimum" and "maximum" in the schema.
  return {[=](std::int64_t& value) -> std::optional<http::ValidationIssue> {
            if (value < min)
              return issue("Input should be greater than or equal to " + std::to_string(min), "greater_than_equal");
            if (value > max) return issue("Input should be less than or equal to " + std::to_string(max), "less_than_equal");
            return std::nullopt;
          },
          {{"minimum", min}, {"maximum", max}}};
}

const Rule<double>& duration_seconds_rule() {
  static const Rule<double> rule = {
      [](double& seconds) -> std::optional<http::ValidationIssue> {
        // Written as a test for acceptance so that NaN, which fails every comparison, is refused
        // too; it then gets the "at most one week" message. Exactly 604800 seconds still passes.
        if (seconds >= 0 && seconds <= kMaxRecordingSeconds) return std::nullopt;
        return seconds < 0 ? issue("Input should be greater than or equal to 0", "greater_than_equal")
                           : issue("Input should be at most one week", "less_than_equal");
      },
      {{"minimum", 0}, {"maximum", kMaxRecordingSeconds}}};
  return rule;
}

const Rule<nlohmann::json>& object_rule() {
  static const Rule<nlohmann::json> rule = {[](nlohmann::json& value) -> std::optional<http::ValidationIssue> {
                                              // Only the kind of value is checked, so {} passes
                                              // and the keys inside are not looked at.
                                              if (value.is_object()) return std::nullopt;
                                              return issue("Input should be a valid dictionary", "dict_type");
                                            },
                                            {{"type", "object"}}};
  return rule;
}

const Rule<std::vector<std::string>>& non_empty_list_rule() {
  static const Rule<std::vector<std::string>> rule = {
      [](std::vector<std::string>& items) -> std::optional<http::ValidationIssue> {
        if (!items.empty()) return std::nullopt;
        // The "not 0" can be fixed text, as only an empty list gets here.
        return issue("List should have at least 1 item after validation, not 0", "too_short");
      },
      {{"minItems", 1}}};
  return rule;
}

double required_duration_seconds(http::BodyReader& reader, std::string_view key) {
  // The fallback 0 is also a valid length, so a caller must finish the reader before trusting the
  // result.
  return apply_rule(reader, key, reader.required<double>(key), duration_seconds_rule()).value_or(0);
}

std::vector<std::string> required_non_empty_list(http::BodyReader& reader, std::string_view key) {
  // If `required` answers nothing, apply_rule returns without running the rule, so a missing key
  // is not also reported as too short.
  return apply_rule(reader, key, reader.required<std::vector<std::string>>(key), non_empty_list_rule())
      .value_or(std::vector<std::string>{});
}

// Calls finish() and catches what it throws to get at the collected problems; a normal return
// means there are none.
std::vector<http::ValidationIssue> issues_under(const http::BodyReader& reader, const nlohmann::json& prefix) {
  std::vector<http::ValidationIssue> issues;
  try {
    reader.finish();
  } catch (const http::ValidationError& error) {
    for (const auto& item : error.detail()) {
      nlohmann::json loc = prefix;
      // Starts at 1 because the prefix replaces the first element: ["body", "contact_value"] under
      // ["body", "contacts", 2] becomes ["body", "contacts", 2, "contact_value"].
      for (std::size_t i = 1; i < item["loc"].size(); ++i) loc.push_back(item["loc"][i]);
      issues.push_back({loc, item["msg"].get<std::string>(), item["type"].get<std::string>()});
    }
  }
  return issues;
}

void finish_with(const http::BodyReader& reader, std::vector<http::ValidationIssue> nested_issues) {
  // With the prefix ["body"], locations that begin with "body" come out unchanged, so this only
  // gathers the body's problems for merging.
  auto issues = issues_under(reader, nlohmann::json::array({"body"}));
  issues.insert(issues.end(), nested_issues.begin(), nested_issues.end());
  // Returns normally only when both lists are empty, so the code after a call can rely on every
  // field having passed.
  if (!issues.empty()) throw http::ValidationError(issues);
}

}  // namespace zoral::models
