// Building the weighted entity graph (see graph.hpp): one grouped count of the links, one pass
// over the co-occurrence edges with entity ids numbered once, then the kept vertices sorted.
#include "kg/graph.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string_view>

#include "kg/live_items.hpp"
#include "log/log.hpp"

namespace zoral::kg {
namespace {

// Turns the stored co-occurrence rows into an undirected weighted graph, and also supplies the
// resolution and the live items that go with it. Link counts come first, because both the hubs and
// the weight of an edge depend on them. Entities then carry two numberings: a provisional one in
// the order of the counts, used while edges are filtered and weighted, and a final one by sorted
// id, given only to the ends of edges that pass the filter. The rest of the functions work on
// their own arguments or query and share no state.
auto graph_logger() { return log::get("zoral.kg"); }

// The transparent hash, with equal_to<>, lets the map be searched by string_view, so the edge pass
// builds no string for its two lookups per row. The standard guarantees equal hashes for a string
// and a view of the same text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The linked entities, numbered in the order of the counts, with what the edge pass needs of each.
struct NumberedEntities {
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> number;
  // Points at the keys of `number`, which stay in place when the map rehashes or is moved. A copy
  // of this struct would still point into the original's map.
  std::vector<const std::string*> id;
  std::vector<std::int64_t> items;
  std::vector<double> multiplier;
  std::vector<bool> hub;

  std::optional<std::size_t> find(std::string_view entity_id) const {
    const auto found = number.find(entity_id);
    if (found == number.end()) return std::nullopt;
    return found->second;
  }
};

NumberedEntities number_entities(const LinkCounts& counts, const std::unordered_set<std::string>& hubs,
                                 const std::unordered_map<std::string, double>& feedback) {
  NumberedEntities entities;
  entities.number.reserve(counts.items_per_entity.size());
  for (const auto& [entity_id, items] : counts.items_per_entity) {
    // The number is the current length of the vectors, and each of them grows by one per round, so
    // one number indexes them all.
    const auto [placed, inserted] = entities.number.emplace(entity_id, entities.id.size());
    entities.id.push_back(&placed->first);
    entities.items.push_back(items);
    const auto multiplier = feedback.find(entity_id);
    // Without feedback the factor is 1.0, which leaves the weight as it is.
    entities.multiplier.push_back(multiplier == feedback.end() ? 1.0 : multiplier->second);
    entities.hub.push_back(hubs.contains(entity_id));
  }
  return entities;
}

// Both ends are provisional entity numbers, not vertex numbers; sorted_graph translates them.
struct KeptEdge {
  std::size_t source;
  std::size_t target;
  double weight;
};

// The graph over the vertices marked in `is_vertex`, numbered by ascending entity id.
WeightedGraph sorted_graph(const NumberedEntities& entities, const std::vector<bool>& is_vertex,
                           const std::vector<KeptEdge>& edges) {
  std::vector<std::size_t> vertices;
  for (std::size_t entity = 0; entity < is_vertex.size(); ++entity)
    if (is_vertex[entity]) vertices.push_back(entity);
  std::ranges::sort(vertices, [&](std::size_t a, std::size_t b) { return *entities.id[a] < *entities.id[b]; });
  // Maps provisional to final numbers, with -1 for entities that are no vertex. For ids "c", "a",
  // "b" with only the first two marked, the vertices are "a", "c" and this holds 1, 0, -1. Both
  // ends of every edge must be marked, or a -1 would end up among the endpoints.
  std::vector<std::int64_t> vertex_of(is_vertex.size(), -1);
  WeightedGraph graph;
  graph.entity_ids.reserve(vertices.size());
  for (const auto entity : vertices) {
    vertex_of[entity] = static_cast<std::int64_t>(graph.entity_ids.size());
    graph.entity_ids.push_back(*entities.id[entity]);
  }
  graph.endpoints.reserve(2 * edges.size());
  graph.weights.reserve(edges.size());
  for (const auto& edge : edges) {
    graph.endpoints.push_back(vertex_of[edge.source]);
    graph.endpoints.push_back(vertex_of[edge.target]);
    graph.weights.push_back(edge.weight);
  }
  return graph;
}

}  // namespace

double ppmi(double strength, std::int64_t source_items, std::int64_t target_items, std::int64_t linked_items) {
  if (linked_items == 0 || source_items < PPMI_FREQ_FLOOR || target_items < PPMI_FREQ_FLOOR) return 0.0;
  // With strength 4, 100 linked items and ends of 10 and 5 items this is log2(400 / 50) = 3. With
  // strength 1 and ends of 10 and 20 it is log2(0.5) = -1, which becomes 0. The floor above also
  // rules out a division by zero.
  const double pmi = std::log2(strength * static_cast<double>(linked_items) /
                               (static_cast<double>(source_items) * static_cast<double>(target_items)));
  return pmi > 0.0 ? pmi : 0.0;
}

std::unordered_map<std::string, double> load_feedback_adjustments(database::Connection& connection) {
  std::unordered_map<std::string, double> multipliers;
  connection.for_each_row(
      "SELECT entity_id, MIN(weight_multiplier) FROM kg_feedback_adjustments WHERE thread_id IS NULL"
      " GROUP BY entity_id",
      {}, [&](const database::RowView& row) { multipliers.emplace(row.text(0), row.real(1)); });
  return multipliers;
}

CooccurrenceGraph build_cooccurrence_graph(database::Connection& connection) {
  // Held until the function ends, so that counts, feedback and edges come from one state of the
  // store and the item counts fit the strengths they are divided into.
  database::ReadTransaction snapshot(connection);
  const auto counts = count_links(connection);
  const auto hubs = hub_entity_ids(counts);
  const auto entities = number_entities(counts, hubs, load_feedback_adjustments(connection));

  // Tells a store without co-occurrence rows from one whose rows were all filtered out: the first
  // returns an empty result, the second still reports its hubs.
  bool any_edge = false;
  std::vector<bool> is_vertex(entities.id.size(), false);
  std::vector<KeptEdge> kept;
  connection.for_each_row(
      "SELECT source_entity_id, target_entity_id, strength FROM kg_entity_relationships"
      " WHERE relationship_type = 'co_occurs'",
      {}, [&](const database::RowView& row) {
        any_edge = true;
        // An end without links has no item count, hence no PPMI.
        const auto source = entities.find(row.text(0));
        const auto target = entities.find(row.text(1));
        if (!source || !target) return;
        const double weight = ppmi(row.real(2), entities.items[*source], entities.items[*target], counts.linked_items);
        if (weight <= 0.0 || entities.hub[*source] || entities.hub[*target]) return;
        // Marked before the feedback is applied: a multiplier of 0 removes the edge, yet both ends
        // remain vertices, possibly with no edge at all.
        is_vertex[*source] = is_vertex[*target] = true;
        // The stricter end decides: weight 3 with multipliers 1.0 and 0.5 gives 1.5.
        const double scaled = weight * std::min(entities.multiplier[*source], entities.multiplier[*target]);
        if (scaled > 0.0) kept.push_back({*source, *target, scaled});
      });
  if (!any_edge) return {};
  if (!hubs.empty()) graph_logger()->info("Identified {} hub entities (excluded from Leiden)", hubs.size());
  CooccurrenceGraph built{sorted_graph(entities, is_vertex, kept), hubs};
  graph_logger()->debug("Built co-occurrence graph: {} vertices, {} edges, {} hubs excluded", built.graph.vertex_count(),
                  built.graph.edge_count(), hubs.size());
  return built;
}

double compute_adaptive_resolution(const WeightedGraph& graph) {
  const auto n = static_cast<double>(graph.vertex_count());
  const auto m = static_cast<double>(graph.edge_count());
  if (graph.vertex_count() < 2) return 0.1;
  // Below two vertices the divisor would be 0, hence the early return. Ten vertices and 9 edges
  // give 18 / 90 = 0.2 and a resolution of 0.4; five vertices and 10 edges give density 1, capped
  // to 0.5.
  const double density = 2.0 * m / (n * (n - 1.0));
  const double resolution = std::clamp(RESOLUTION_MULTIPLIER * density, RESOLUTION_FLOOR, RESOLUTION_CAP);
  graph_logger()->debug("Adaptive resolution {:.4f} (density {:.4f}, {} vertices, {} edges)", resolution, density,
                  graph.vertex_count(), graph.edge_count());
  return resolution;
}

// The live test is part of the query, so an entity whose items are all gone has no entry at all,
// not an empty set.
EntityContentMap get_entity_content_map(database::Connection& connection) {
  EntityContentMap map;
  connection.for_each_row(
      "SELECT DISTINCT ce.entity_id, ce.content_type, ce.content_id FROM kg_content_entities ce WHERE " +
          live_item_condition("ce.content_type", "ce.content_id"),
      {}, [&](const database::RowView& row) {
        map[std::string(row.text(0))].insert({std::string(row.text(1)), std::string(row.text(2))});
      });
  return map;
}

}  // namespace zoral::kg
