// Associations, weighted co-occurrence edges and their retraction (see associations.hpp).
#include "kg/associations.hpp"

#include <algorithm>
#include <cmath>

#include "kg/constants.hpp"
#include "utils/ids.hpp"
#include "utils/stored_time.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Tells which pairs get no edge. Two entries can resolve to one entity, and an edge from it to
// itself would mean nothing. The attendee rule needs both sides to match: an attendee is still
// linked to a topic, or to a person who was found in another way.
bool skips_pair(const EntityEntry& a, const EntityEntry& b) {
  if (a.second.entity_id == b.second.entity_id) return true;
  // People merely attending the same meeting are not linked to each other.
  return a.second.entity_type == "person" && b.second.entity_type == "person" &&
         a.first.extraction_method == "attendee" && b.first.extraction_method == "attendee";
}

// The user's own tags and mentions weigh fully whatever the item's type.
double side_weight(const RawEntity& raw, double type_weight) {
  return raw.extraction_method == "tag" || raw.extraction_method == "mention" ? 1.0 : type_weight;
}

// Adds one pair's weight in two places: the shared edge between the entities, and this item's own
// share of it. retract_item_contribution later subtracts exactly that share, so both writes must
// land or the edge drifts. An edge at 1.0 that gains 0.4 stands at 1.4, with 0.4 kept for the
// item.
void record_pair(Connection& connection, std::string_view content_type, const std::string& content_id,
                 const std::string& a, const std::string& b, double weight) {
  // The smaller id is always the source, so (a, b) and (b, a) meet in the same row instead of
  // making two edges.
  const auto& source = std::min(a, b);
  const auto& target = std::max(a, b);
  connection.execute(
      "INSERT INTO kg_entity_relationships (id, source_entity_id, target_entity_id, relationship_type, strength,"
      " evidence_count) VALUES (?, ?, ?, 'co_occurs', ?, 1)"
      " ON CONFLICT (source_entity_id, target_entity_id, relationship_type) DO UPDATE SET"
      " strength = strength + excluded.strength, evidence_count = evidence_count + 1,"
      " last_seen_at = CURRENT_TIMESTAMP",
      {utils::new_id(), source, target, weight});
  connection.execute(
      "INSERT INTO kg_item_pair_weights (content_type, content_id, source_entity_id, target_entity_id, weight)"
      " VALUES (?, ?, ?, ?, ?) ON CONFLICT DO UPDATE SET weight = weight + excluded.weight,"
      " evidence_count = evidence_count + 1",
      {content_type, content_id, source, target, weight});
}

}  // namespace

// The result is part of the key in store_association, so one item can hold both a "discusses" and
// a "mentions" row for the same entity.
std::string_view relationship_for(std::string_view extraction_method) {
  if (extraction_method == "ai_tag") return "discusses";
  if (extraction_method == "url_domain") return "about";
  return "mentions";
}

void store_association(Connection& connection, std::string_view content_type, const std::string& content_id,
                       const RawEntity& raw, const ResolvedEntity& resolved,
                       const std::optional<std::string>& content_date) {
  // On a repeat the highest confidence wins: 0.6 stored and 0.9 new give 0.9, while 0.4 new leaves
  // 0.6. The coalesce is needed because SQLite's max() with several arguments is null if one of
  // them is. A new snippet replaces the old unless it is null; the method and the date of the
  // first insert stay.
  connection.execute(
      "INSERT INTO kg_content_entities (id, content_type, content_id, entity_id, relationship, extraction_method,"
      " confidence, context_snippet, content_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT (content_type, content_id, entity_id, relationship) DO UPDATE SET"
      " confidence = max(coalesce(confidence, excluded.confidence), excluded.confidence),"
      " context_snippet = coalesce(excluded.context_snippet, context_snippet)",
      {utils::new_id(), content_type, content_id, resolved.entity_id, relationship_for(raw.extraction_method),
       raw.extraction_method, raw.confidence, raw.context_snippet, content_date});
}

// An absent or unreadable date counts as age 0, so such an item gets no decay.
long content_age_days(const std::optional<std::string>& content_date, std::chrono::system_clock::time_point now) {
  if (!content_date) return 0;
  // The user's content time: without an offset, local wall time; a date alone, its local midnight.
  const auto instant = utils::stored_instant(*content_date, utils::Offsetless::local);
  if (!instant) return 0;
  // In microseconds: nanoseconds overflow for dates a few centuries away.
  const auto elapsed =
      std::chrono::floor<std::chrono::days>(std::chrono::time_point_cast<std::chrono::microseconds>(now) - *instant);
  // A date in the future floors to a negative count, which would make the decay factor grow above
  // 1; it is held at 0.
  return std::max(0L, static_cast<long>(elapsed.count()));
}

// Each pair gets smaller confidence × dampening × content weight × time weight. With four entries
// the dampening is 1/√4 = 0.5, so confidences 0.9 and 0.8, a tag on one side and age 0 give 0.8 ×
// 0.5 × 1.0 × 1 = 0.4, if the type weight is at most 1. Weights add up in the tables, so an item
// processed again must first go through retract_item_contribution or it counts twice.
int update_cooccurrence_edges(Connection& connection, std::string_view content_type, const std::string& content_id,
                              const std::vector<EntityEntry>& entries, const std::optional<std::string>& content_date) {
  if (entries.size() < 2) return 0;
  // Pairs grow with the square of the entries, so an item with many entities gets weaker edges.
  // The size includes entries whose pairs are skipped below.
  const double dampening = 1.0 / std::sqrt(static_cast<double>(entries.size()));
  const double time_weight =
      std::exp(-DECAY_RATE * static_cast<double>(content_age_days(content_date, std::chrono::system_clock::now())));
  const double type_weight = content_type_weight(content_type);
  int written = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      const auto& [raw_a, resolved_a] = entries[i];
      const auto& [raw_b, resolved_b] = entries[j];
      if (skips_pair(entries[i], entries[j])) continue;
      const double confidence = std::min(raw_a.confidence, raw_b.confidence);
      // The larger side decides, so a single tag or mention lifts the whole pair to at least 1.0.
      const double content_weight = std::max(side_weight(raw_a, type_weight), side_weight(raw_b, type_weight));
      record_pair(connection, content_type, content_id, resolved_a.entity_id, resolved_b.entity_id,
                  confidence * dampening * content_weight * time_weight);
      ++written;
    }
  return written;
}

// Undoes what update_cooccurrence_edges and store_association wrote for one item. The order
// matters: the first two statements read the item's rows in kg_item_pair_weights, so those rows
// may go only afterwards. An item without rows, or one already retracted, changes nothing.
void retract_item_contribution(Connection& connection, std::string_view content_type, const std::string& content_id) {
  const database::Params item{content_type, content_id};
  connection.execute(
      "UPDATE kg_entity_relationships AS r SET strength = r.strength - p.weight,"
      " evidence_count = r.evidence_count - p.evidence_count FROM kg_item_pair_weights AS p"
      " WHERE p.content_type = ?1 AND p.content_id = ?2 AND r.source_entity_id = p.source_entity_id"
      " AND r.target_entity_id = p.target_entity_id AND r.relationship_type = 'co_occurs'",
      item);
  // Tests the evidence count and not the strength, since adding and subtracting fractions can
  // leave a tiny remainder while a whole count reaches 0 exactly. Only this item's pairs are
  // looked at; edges that other items still support remain.
  connection.execute(
      "DELETE FROM kg_entity_relationships WHERE relationship_type = 'co_occurs' AND evidence_count <= 0"
      " AND (source_entity_id, target_entity_id) IN (SELECT source_entity_id, target_entity_id"
      " FROM kg_item_pair_weights WHERE content_type = ?1 AND content_id = ?2)",
      item);
  connection.execute("DELETE FROM kg_item_pair_weights WHERE content_type = ?1 AND content_id = ?2", item);
  connection.execute("DELETE FROM kg_content_entities WHERE content_type = ?1 AND content_id = ?2", item);
}

}  // namespace zoral::kg
