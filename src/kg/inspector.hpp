// The plain-language views of the knowledge graph: the inspector's overview (items analysed,
// threads with their main concepts, top concepts, feedback, whether a rebuild would help, the
// budget) and the entities to highlight in one item. Reads the graph's tables, the state keys,
// the context cache and the budget; only the activation check may write (its latch).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "database/connection.hpp"

namespace zoral::kg {

// An entity needs this many distinct items before it is highlighted in an item's text.
inline constexpr std::int64_t MIN_ANNOTATION_CONTENT_COUNT = 3;
// Rebuilding is suggested when more entities than this share of the co-occurrence edges were weakened.
inline constexpr double SUGGEST_REBUILD_RATIO = 0.2;

nlohmann::ordered_json get_inspector(database::Connection& connection);

// {annotations: [...]}: one entry per association of the item whose entity is in at least
// MIN_ANNOTATION_CONTENT_COUNT items; empty when the association tables cannot be read.
nlohmann::ordered_json get_entity_annotations(database::Connection& connection, const std::string& content_type,
                                              const std::string& content_id);

}  // namespace zoral::kg
