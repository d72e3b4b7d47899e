// Shaping of stored suggestions and parsing of the suggestion action body.
#include "models/ai/suggestions.hpp"

#include "http/validation.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::ai {
namespace {

// Tags and summaries are stored as JSON text; a value that does not parse is shown as stored.
nlohmann::ordered_json shown_value(const std::string& type, const std::string& stored) {
  // Other types stay text even when they look like JSON: a title stored as 2024 is shown as the
  // string "2024".
  if (type != "tags" && type != "summary") return stored;
  // The false argument turns parse exceptions off; a failure comes back as a discarded value,
  // which the next line tests. A tags text ["a","b"] becomes an array of two strings.
  auto parsed = nlohmann::ordered_json::parse(stored, nullptr, false);
  return parsed.is_discarded() ? nlohmann::ordered_json(stored) : parsed;
}

const TextRule& action_rule() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const TextRule rule = choice_rule({"accept", "dismiss"});
  return rule;
}

}  // namespace

Suggestion Suggestion::from_row(const database::Row& row) {
  Suggestion suggestion;
  suggestion.id = row["id"].as_text();
  suggestion.type = row["suggestion_type"].as_text();
  // Needs suggestion.type filled in first, since the type decides whether the stored text is
  // parsed.
  suggestion.value = shown_value(suggestion.type, row["suggestion_value"].as_text());
  suggestion.status = row["status"].as_text();
  suggestion.created_at = row["created_at"].as_optional_text();
  return suggestion;
}

nlohmann::ordered_json Suggestion::to_json() const {
  return {{"id", id},
          {"type", type},
          {"value", value},
          {"status", status},
          {"created_at", created_at ? nlohmann::ordered_json(*created_at) : nullptr}};
}

nlohmann::ordered_json pending_suggestions_response(const std::vector<Suggestion>& suggestions,
                                                    bool has_been_enriched) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& suggestion : suggestions) list.push_back(suggestion.to_json());
  return {{"suggestions", std::move(list)}, {"has_been_enriched", has_been_enriched}};
}

SuggestionAction SuggestionAction::parse(const http::Json& body) {
  http::BodyReader reader(body);
  SuggestionAction action;
  // A missing or refused action leaves no value, which compares unequal to "accept". At this point
  // false can therefore mean a dismissal or a problem held in the reader, so finish() has to run
  // before the action is returned.
  action.accept = apply_rule(reader, "action", reader.required<std::string>("action"), action_rule()) == "accept";
  action.auto_apply_future = reader.optional<bool>("auto_apply_future");
  reader.finish();
  return action;
}

}  // namespace zoral::models::ai
