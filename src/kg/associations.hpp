// Content associations (item to entity) and co-occurrence edges (entity to entity) with each
// item's share of every edge, so that an item processed again replaces what it contributed.
// Writes kg_content_entities, kg_entity_relationships and kg_item_pair_weights; never commits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "kg/records.hpp"

namespace zoral::kg {

using EntityEntry = std::pair<RawEntity, ResolvedEntity>;

// "mentions", "discusses" or "about", from the raw entity's extraction method.
std::string_view relationship_for(std::string_view extraction_method);

// Upserts one association: a repeated one keeps the greater confidence and the latest snippet.
void store_association(database::Connection& connection, std::string_view content_type, const std::string& content_id,
                       const RawEntity& raw, const ResolvedEntity& resolved,
                       const std::optional<std::string>& content_date);

// Whole days from the content date to `now` (never below 0; 0 for no date or one that does not read).
long content_age_days(const std::optional<std::string>& content_date, std::chrono::system_clock::time_point now);

// Records one co-occurrence per meaningful pair of entries (each entity id once) on the edges
// and in the item's pair weights; answers the number of pairs written.
int update_cooccurrence_edges(database::Connection& connection, std::string_view content_type,
                              const std::string& content_id, const std::vector<EntityEntry>& entries,
                              const std::optional<std::string>& content_date);

// Takes the item's earlier contribution back: its pair weights leave their edges (an edge left
// without evidence goes) and its associations are deleted.
void retract_item_contribution(database::Connection& connection, std::string_view content_type,
                               const std::string& content_id);

}  // namespace zoral::kg
