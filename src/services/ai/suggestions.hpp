// The review of AI suggestions: an item's pending suggestions, and accepting or dismissing one,
// with "apply to future ones" turning on the kind's auto-apply switch and applying every pending
// suggestion of the kind. Touches ai_suggestions, ai_settings and, through apply_suggestion, the
// items the suggestions belong to.
#pragma once

#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/ai/suggestions.hpp"

namespace zoral::services::ai {

struct PendingSuggestions {
  std::vector<models::ai::Suggestion> suggestions;  // newest first
  bool has_been_enriched = false;                   // the item has a suggestion row of any status
};

PendingSuggestions get_pending_suggestions(database::Connection& connection, const std::string& entity_type,
                                           const std::string& entity_id);

// False when no suggestion has the id. Accepting applies the suggestion first: a value that
// cannot be applied (InvalidSuggestionValue) raises with the suggestion unchanged. The
// retroactive run after an acceptance commits once; a suggestion that fails there stays pending.
bool act_on_suggestion(database::Connection& connection, const std::string& suggestion_id,
                       const models::ai::SuggestionAction& action);

}  // namespace zoral::services::ai
