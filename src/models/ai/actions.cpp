// Parsing of the actions bodies, their cloud bodies, and the JSON form of the cache's list
// columns. Pure conversions; no database access.
#include "models/ai/actions.hpp"

#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "models/stored_row.hpp"
#include "utils/json.hpp"

namespace zoral::models::ai {
namespace {

// A field that is nothing leaves its key out of the body altogether; no null is written for it.
template <class T>
void add_when_set(CloudJson& body, const char* key, const std::optional<T>& value) {
  if (value) body[key] = *value;
}

// The JSON text parsed, or nothing when it is no JSON.
std::optional<CloudJson> parsed(const std::string& text) {
  // The false argument turns off exceptions, so bad text comes back as a discarded value. The text
  // "null" is valid JSON and yields a null value, not nothing.
  CloudJson value = CloudJson::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_list_or_object(const CloudJson& value) { return value.is_array() || value.is_object(); }

}  // namespace

ActionCreate ActionCreate::parse(const http::Json& body) { return parse_body<ActionCreate>(body); }

// The ordered JSON type keeps keys in the order they are added, so the order of these statements
// is the order of the body sent.
CloudJson ActionCreate::cloud_body() const {
  CloudJson body = {{"type", type}, {"topic_label", topic_label}};
  add_when_set(body, "topic_query", topic_query);
  add_when_set(body, "instructions", instructions);
  body["focus_areas"] = focus_areas;
  body["search_queries"] = search_queries;
  add_when_set(body, "research_prompt", research_prompt);
  add_when_set(body, "quality_signals", quality_signals);
  body["frequency"] = frequency;
  add_when_set(body, "day_of_week", day_of_week);
  body["time_of_day"] = time_of_day;
  body["timezone"] = timezone;
  add_when_set(body, "kg_context", kg_context);
  return body;
}

ActionUpdate ActionUpdate::parse(const http::Json& body) { return parse_body<ActionUpdate>(body); }

// Starting from an explicit object makes an update without fields come out as {} and not null. A
// focus_areas list that is set but empty is still sent as [], which differs from leaving it out.
CloudJson ActionUpdate::cloud_body() const {
  CloudJson body = CloudJson::object();
  add_when_set(body, "topic_label", topic_label);
  add_when_set(body, "topic_query", topic_query);
  add_when_set(body, "instructions", instructions);
  add_when_set(body, "focus_areas", focus_areas);
  add_when_set(body, "frequency", frequency);
  add_when_set(body, "day_of_week", day_of_week);
  add_when_set(body, "time_of_day", time_of_day);
  add_when_set(body, "timezone", timezone);
  return body;
}

ParseTopicRequest ParseTopicRequest::parse(const http::Json& body) { return parse_body<ParseTopicRequest>(body); }

// Text that already holds a list is returned as it stands, with its own spacing, and is not
// written anew. One layer of quoting is undone at most: a JSON string whose content is ["a"] gives
// ["a"], while a number, null or a string quoted twice over gives "[]".
std::string normalise_json_list(const CloudJson& value) {
  if (is_list_or_object(value)) return utils::dump_spaced_ascii(value);
  if (!value.is_string()) return "[]";
  const auto& text = value.get_ref<const std::string&>();
  const auto outer = parsed(text);
  if (!outer) return "[]";
  if (is_list_or_object(*outer)) return text;
  if (outer->is_string()) {
    const auto& inner_text = outer->get_ref<const std::string&>();
    if (const auto inner = parsed(inner_text); inner && is_list_or_object(*inner)) return inner_text;
  }
  return "[]";
}

CloudJson parse_json_list(const database::Value& value) {
  if (!value.is_text() || value.as_text().empty()) return CloudJson::array();
  auto result = parsed(value.as_text());
  // If the inner text is no JSON, result becomes nothing here, and the check below turns that into
  // an empty list.
  if (result && result->is_string()) result = parsed(result->get<std::string>());
  if (!result || !is_list_or_object(*result)) return CloudJson::array();
  return *result;
}

std::vector<std::string> json_list_texts(const database::Value& value) {
  std::vector<std::string> texts;
  const CloudJson list = parse_json_list(value);
  // parse_json_list may also return an object, whose values the loop would otherwise walk through.
  // For an array such as ["a", 1, "b"] the result is "a" and "b".
  if (!list.is_array()) return texts;
  for (const auto& item : list)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

// The two assignments must follow to_json, because they replace the stored text of the list
// columns with the parsed lists.
CloudJson cached_action_json(const database::Row& row) {
  CloudJson action = StoredRow{row}.to_json();
  action["focus_areas"] = parse_json_list(row["focus_areas"]);
  action["search_queries"] = parse_json_list(row["search_queries"]);
  return action;
}

}  // namespace zoral::models::ai
