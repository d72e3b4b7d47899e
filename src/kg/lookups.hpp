// The graph's answers to look-ups by name and by item: the entities matching a name, one entity's
// aliases, threads, items and co-occurring entities; one item's stored similar items, the items
// sharing its entities, its threads and their items. Reads the graph's tables; writes nothing.
// Rows come as stored; the caller decides which items it may show.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "kg/search_expansion.hpp"

namespace zoral::kg {

// False when the entity table cannot be read (the graph has not been set up in this store).
bool has_entity_table(database::Connection& connection);

// At most `limit` topic entities, the most mentioned first: rows of name and mention_count.
std::vector<database::Row> top_topics(database::Connection& connection, std::int64_t limit);

// At most `limit` active entities (whole rows), the most mentioned first, from the first stage
// that finds any: the normalised name equal to `search`, then names containing it, then aliases
// containing it (one row per matching alias); letter case ignored by the last two. `type` filters
// by entity type unless empty.
std::vector<database::Row> find_entities_by_name(database::Connection& connection, const std::string& search,
                                                 const std::string& type, std::int64_t limit);

// The entity's whole row, or nothing.
std::optional<database::Row> get_entity_row(database::Connection& connection, const std::string& entity_id);
// The entity's aliases in stored order: rows of alias.
std::vector<database::Row> get_entity_aliases(database::Connection& connection, const std::string& entity_id);
// The threads the entity belongs to, the heaviest first: rows of name and status.
std::vector<database::Row> get_entity_threads(database::Connection& connection, const std::string& entity_id);
// How many item links the entity has, standing or not.
std::int64_t count_entity_items(database::Connection& connection, const std::string& entity_id);
// At most `limit` of the entity's item links, the newest content first and undated last: rows of
// content_type, content_id and content_date.
std::vector<database::Row> get_entity_items(database::Connection& connection, const std::string& entity_id,
                                            std::int64_t limit);
// At most `limit` active entities that co-occur with the entity, the strongest first: rows of
// name, entity_type and evidence_count.
std::vector<database::Row> get_co_occurring_entities(database::Connection& connection, const std::string& entity_id,
                                                     std::int64_t limit);

// At most `limit` items stored as similar to `item`, the most similar first: rows of target_type,
// target_id and similarity.
std::vector<database::Row> get_similar_items(database::Connection& connection, const ContentKey& item, std::int64_t limit);
// At most `limit` items outside `excluded` that share entities with `item`, the most shared
// first: rows of content_type, content_id and shared (the number of distinct entities).
std::vector<database::Row> get_items_sharing_entities(database::Connection& connection, const ContentKey& item,
                                                      const std::set<ContentKey>& excluded, std::int64_t limit);
// At most `limit` other items of the active threads `item` belongs to, the most relevant first:
// rows of content_type, content_id and name (the thread's).
std::vector<database::Row> get_items_of_same_threads(database::Connection& connection, const ContentKey& item,
                                                     std::int64_t limit);
// The threads `item` belongs to, the most relevant first: rows of name and status.
std::vector<database::Row> get_item_threads(database::Connection& connection, const ContentKey& item);
// The active entities linked to `item`, the most mentioned first, each once: rows of id, name,
// entity_type and mention_count.
std::vector<database::Row> get_item_entities(database::Connection& connection, const ContentKey& item);

}  // namespace zoral::kg
