// The context snapshot of an action's topic: what the user saved about it (reads, notes, finds
// from the full-text indexes, related tags and knowledge-graph entities), formatted for the cloud
// service and capped. Reads only; owns the SQL of these look-ups.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/ai/actions.hpp"

namespace zoral::services::ai {

using models::ai::ContextSnapshot;

inline constexpr std::size_t kContextItemChars = 200;
inline constexpr std::size_t kContextMaxChars = 32000;
inline constexpr std::string_view kNoContextText = "No relevant context found in user's saved content.";
inline constexpr std::string_view kContextTruncatedNote = "[Context truncated due to size]";

// Never throws for a failing look-up: that section is left empty and the others stay.
ContextSnapshot build_kg_context(database::Connection& connection, const std::string& topic_query,
                                 const std::vector<std::string>& focus_areas);

}  // namespace zoral::services::ai
