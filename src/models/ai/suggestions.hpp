// The AI suggestion records: a stored suggestion as the review list shows it, the list reply and
// the body of the suggestion action. Parsing and shaping only; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "database/row.hpp"
#include "http/http.hpp"

namespace zoral::models::ai {

struct Suggestion {
  std::string id;
  std::string type;
  nlohmann::ordered_json value;  // tags and summary values parsed when they are JSON, else the stored text
  std::string status;
  std::optional<std::string> created_at;

  static Suggestion from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

// {suggestions, has_been_enriched}.
nlohmann::ordered_json pending_suggestions_response(const std::vector<Suggestion>& suggestions, bool has_been_enriched);

// AISuggestionAction: `action` "accept" or "dismiss"; `auto_apply_future` a boolean, null or absent.
struct SuggestionAction {
  bool accept = false;
  std::optional<bool> auto_apply_future;

  static SuggestionAction parse(const http::Json& body);
};

}  // namespace zoral::models::ai
