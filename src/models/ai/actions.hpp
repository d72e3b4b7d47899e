// The records of the actions routes (create, update, parse-topic bodies, each with the body sent
// to the cloud service), the JSON form of the list columns of the action cache, and the context
// snapshot the context builder answers. Parsing and shaping only; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/row.hpp"
#include "http/http.hpp"

namespace zoral::models::ai {

using CloudJson = nlohmann::ordered_json;

// Body of POST /api/actions. A missing required field or a wrong type answers 422.
struct ActionCreate {
  std::string type = "topic_digest";
  std::string topic_label;
  std::optional<std::string> topic_query;
  std::optional<std::string> instructions;
  std::vector<std::string> focus_areas;
  std::vector<std::string> search_queries;
  std::optional<std::string> research_prompt;
  std::optional<std::string> quality_signals;
  std::string frequency;
  std::optional<std::int64_t> day_of_week;
  std::string time_of_day = "09:00";
  std::string timezone;
  std::optional<std::string> kg_context;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("type", &ActionCreate::type).required("topic_label", &ActionCreate::topic_label);
    in.optional("topic_query", &ActionCreate::topic_query).optional("instructions", &ActionCreate::instructions);
    in.optional("focus_areas", &ActionCreate::focus_areas).optional("search_queries", &ActionCreate::search_queries);
    in.optional("research_prompt", &ActionCreate::research_prompt);
    in.optional("quality_signals", &ActionCreate::quality_signals).required("frequency", &ActionCreate::frequency);
    in.optional("day_of_week", &ActionCreate::day_of_week).optional("time_of_day", &ActionCreate::time_of_day);
    in.required("timezone", &ActionCreate::timezone).optional("kg_context", &ActionCreate::kg_context);
  }
  static ActionCreate parse(const http::Json& body);
  // The fields in declaration order, those that are nothing left out (empty lists are sent).
  CloudJson cloud_body() const;
};

// Body of PUT /api/actions/{action_id}: every field optional.
struct ActionUpdate {
  std::optional<std::string> topic_label;
  std::optional<std::string> topic_query;
  std::optional<std::string> instructions;
  std::optional<std::vector<std::string>> focus_areas;
  std::optional<std::string> frequency;
  std::optional<std::int64_t> day_of_week;
  std::optional<std::string> time_of_day;
  std::optional<std::string> timezone;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.optional("topic_label", &ActionUpdate::topic_label).optional("topic_query", &ActionUpdate::topic_query);
    in.optional("instructions", &ActionUpdate::instructions).optional("focus_areas", &ActionUpdate::focus_areas);
    in.optional("frequency", &ActionUpdate::frequency).optional("day_of_week", &ActionUpdate::day_of_week);
    in.optional("time_of_day", &ActionUpdate::time_of_day).optional("timezone", &ActionUpdate::timezone);
  }
  static ActionUpdate parse(const http::Json& body);
  CloudJson cloud_body() const;
};

// Body of POST /api/actions/parse-topic.
struct ParseTopicRequest {
  std::string user_text;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("user_text", &ParseTopicRequest::user_text);
  }
  static ParseTopicRequest parse(const http::Json& body);
};

// The stored text of a list column: a list or object as its JSON text; text that is a JSON array
// or object unchanged; text that is a JSON string holding one, that inner text; else "[]".
std::string normalise_json_list(const CloudJson& value);
// A stored list column read back: the array or object it holds (one layer of double encoding
// removed); an empty list for NULL, empty text or anything unreadable.
CloudJson parse_json_list(const database::Value& value);
// The texts of a stored list column, items that are no text left out.
std::vector<std::string> json_list_texts(const database::Value& value);

// One row of the action cache as JSON: every column, the list columns as arrays.
CloudJson cached_action_json(const database::Row& row);

// What build_kg_context answers: the context text and its summary (articles_count, notes_count,
// tags, top_entities).
struct ContextSnapshot {
  std::string text;
  CloudJson summary;
};

}  // namespace zoral::models::ai
