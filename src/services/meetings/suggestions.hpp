// Meeting suggestions and auto-apply rules: the suggestions processing stores, the user's
// responses, and applying an accepted one as a work task (through the tasks service) or as a
// calendar event (through the calendar service). Owns the SQL of meeting_suggestions and
// suggestion_rules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"
#include "models/meetings/suggestion.hpp"
#include "services/meetings/suggested_events.hpp"

namespace zoral::services::meetings {

using models::meetings::MeetingSuggestion;
using models::meetings::SuggestionRule;

struct NewSuggestion {
  std::string suggestion_type;
  nlohmann::json content;
  int confidence = 50;
};

// Newest created_at first; `status` filters when given and not empty.
std::vector<MeetingSuggestion> list_suggestions(database::Connection& connection, const std::string& meeting_id,
                                                const std::optional<std::string>& status);
// Stores them in order as "pending" with new UUIDs, which it answers in the same order; commits.
std::vector<std::string> store_suggestions(database::Connection& connection, const std::string& meeting_id,
                                           const std::vector<NewSuggestion>& suggestions);
// The caller commits.
void delete_suggestions_of(database::Connection& connection, const std::string& meeting_id);

struct SuggestionOutcome {
  bool rule_created = false;
  std::string status;
  std::optional<std::string> created_task_id;
};

// Nothing when the meeting has no such suggestion. Throws EventNotCreated when an accepted event
// suggestion cannot become an event (nothing of the response is stored then).
std::optional<SuggestionOutcome> respond_to_suggestion(database::Connection& connection, const std::string& meeting_id,
                                                       const std::string& suggestion_id,
                                                       const models::meetings::SuggestionResponse& response);

// Enabled rules, newest first.
std::vector<SuggestionRule> list_rules(database::Connection& connection);
// False when no rule has the id.
bool delete_rule(database::Connection& connection, const std::string& rule_id);

}  // namespace zoral::services::meetings
