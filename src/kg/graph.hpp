// The weighted entity graph that community detection splits: co-occurrence edges re-weighted by
// PPMI over the whole store, hub entities left out, global feedback applied, and the resolution
// derived from its density; also the map from entity to its live content items. Reads
// kg_entity_relationships, kg_content_entities, kg_feedback_adjustments and the content tables.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/connection.hpp"
#include "kg/graph_library.hpp"
#include "kg/search_expansion.hpp"

namespace zoral::kg {

inline constexpr std::int64_t PPMI_FREQ_FLOOR = 3;
inline constexpr double RESOLUTION_MULTIPLIER = 2.0;
inline constexpr double RESOLUTION_FLOOR = 0.05;
inline constexpr double RESOLUTION_CAP = 0.5;

struct CooccurrenceGraph {
  WeightedGraph graph;  // vertices in ascending order of entity id
  std::unordered_set<std::string> hub_entities;
};

// Built anew from the stored rows on every call; nothing of it is stored.
CooccurrenceGraph build_cooccurrence_graph(database::Connection& connection);

// 2 x density within [0.05, 0.5]; 0.1 below two vertices. Parallel edges count.
double compute_adaptive_resolution(const WeightedGraph& graph);

using EntityContentMap = std::unordered_map<std::string, std::set<ContentKey>>;
// Each entity's linked items that are live: deleted notes, reads, finds, tasks and people, and
// items whose row is gone, are left out (a thread shows only what the user still has).
EntityContentMap get_entity_content_map(database::Connection& connection);

// The edge's PPMI from its strength and its ends' item counts, or 0 when it has none (an end
// below PPMI_FREQ_FLOOR items, or no positive PMI).
double ppmi(double strength, std::int64_t source_items, std::int64_t target_items, std::int64_t linked_items);

// The lowest multiplier of each entity's global feedback (rows without a thread).
std::unordered_map<std::string, double> load_feedback_adjustments(database::Connection& connection);

}  // namespace zoral::kg
