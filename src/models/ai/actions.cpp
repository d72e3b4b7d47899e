// Parsing of the actions bodies, their cloud bodies, and the JSON form of the cache's list
// columns. Pure conversions; no database access.
#include "models/ai/actions.hpp"

#include "http/validation.hpp"
#include "models/stored_row.hpp"
#include "utils/json.hpp"

namespace zoral::models::ai {
namespace {

template <class T>
void add_when_set(CloudJson& body, const char* key, const std::optional<T>& value) {
  if (value) body[key] = *value;
}

// The JSON text parsed, or nothing when it is no JSON.
std::optional<CloudJson> parsed(const std::string& text) {
  CloudJson value = CloudJson::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool is_list_or_object(const CloudJson& value) { return value.is_array() || value.is_object(); }

}  // namespace

ActionCreate ActionCreate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  ActionCreate create;
  create.type = reader.optional<std::string>("type").value_or("topic_digest");
  create.topic_label = reader.required<std::string>("topic_label").value_or("");
  create.topic_query = reader.optional<std::string>("topic_query");
  create.instructions = reader.optional<std::string>("instructions");
  create.focus_areas = reader.optional<std::vector<std::string>>("focus_areas").value_or(std::vector<std::string>{});
  create.search_queries =
      reader.optional<std::vector<std::string>>("search_queries").value_or(std::vector<std::string>{});
  create.research_prompt = reader.optional<std::string>("research_prompt");
  create.quality_signals = reader.optional<std::string>("quality_signals");
  create.frequency = reader.required<std::string>("frequency").value_or("");
  create.day_of_week = reader.optional<std::int64_t>("day_of_week");
  create.time_of_day = reader.optional<std::string>("time_of_day").value_or("09:00");
  create.timezone = reader.required<std::string>("timezone").value_or("");
  create.kg_context = reader.optional<std::string>("kg_context");
  reader.finish();
  return create;
}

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

ActionUpdate ActionUpdate::parse(const http::Json& body) {
  http::BodyReader reader(body);
  ActionUpdate update;
  update.topic_label = reader.optional<std::string>("topic_label");
  update.topic_query = reader.optional<std::string>("topic_query");
  update.instructions = reader.optional<std::string>("instructions");
  update.focus_areas = reader.optional<std::vector<std::string>>("focus_areas");
  update.frequency = reader.optional<std::string>("frequency");
  update.day_of_week = reader.optional<std::int64_t>("day_of_week");
  update.time_of_day = reader.optional<std::string>("time_of_day");
  update.timezone = reader.optional<std::string>("timezone");
  reader.finish();
  return update;
}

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

ParseTopicRequest ParseTopicRequest::parse(const http::Json& body) {
  http::BodyReader reader(body);
  ParseTopicRequest request{reader.required<std::string>("user_text").value_or("")};
  reader.finish();
  return request;
}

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
  if (result && result->is_string()) result = parsed(result->get<std::string>());
  if (!result || !is_list_or_object(*result)) return CloudJson::array();
  return *result;
}

std::vector<std::string> json_list_texts(const database::Value& value) {
  std::vector<std::string> texts;
  const CloudJson list = parse_json_list(value);
  if (!list.is_array()) return texts;
  for (const auto& item : list)
    if (item.is_string()) texts.push_back(item.get<std::string>());
  return texts;
}

CloudJson cached_action_json(const database::Row& row) {
  CloudJson action = StoredRow{row}.to_json();
  action["focus_areas"] = parse_json_list(row["focus_areas"]);
  action["search_queries"] = parse_json_list(row["search_queries"]);
  return action;
}

}  // namespace zoral::models::ai
