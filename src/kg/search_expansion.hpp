// Knowledge-graph expansion of search results: items that share entities with the best hits,
// and items whose stored similarity to them is high. Reads kg_content_entities,
// kg_content_similarities and the content tables' titles; writes nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "database/connection.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::kg {

// (content type in lower case, content id), as search results and the graph's tables write it.
struct ContentKey {
  std::string type;
  std::string id;
  auto operator<=>(const ContentKey&) const = default;
};

// "SELECT column1, column2 FROM (VALUES (?, ?), ...)" over `keys` (at least one), their values
// appended to `params`: the right side of `(content_type, content_id) IN (...)`. As a subquery the
// list is looked up key by key in the left table's index; a bare VALUES list there is not, and
// the planner scans the whole table testing each row against it (tens of milliseconds on a graph
// of 10,000 items, for a list of 24 keys).
std::string content_keys_select(const auto& keys, database::Params& params) {
  std::string values;
  for (const ContentKey& key : keys) {
    values += values.empty() ? "(?, ?)" : ", (?, ?)";
    params.emplace_back(key.type);
    params.emplace_back(key.id);
  }
  return "SELECT column1, column2 FROM (VALUES " + values + ")";
}

struct EntityItem {
  std::string type;  // upper case, such as NOTE
  std::string title;
  std::string id;
  std::int64_t shared_count = 0;
};

struct SimilarItem {
  std::string type;  // upper case
  std::string title;
  std::string id;
  double similarity = 0;
};

// Whether both tables the expansions read exist. Answered once per process: the first answer
// stays, unless it came from an error other than a missing table (busy, locked...), which
// answers false for that call alone.
bool check_kg_tables(database::Connection& connection);

// A stored title as the graph shows it: markup removed, nothing for no title or an empty one.
std::optional<std::string> shown_title(std::optional<std::string> stored);

// The item's title by id, markup removed; nothing for types without a title column, a missing
// or deleted item, or an empty title.
std::optional<std::string> get_title(database::Connection& connection, std::string_view content_type,
                                     const std::string& content_id);
// The title the graph's own views and summaries give an item (the graph's routes, its developer
// routes and the entity-context summaries): get_title, except that digests have none there.
std::optional<std::string> get_graph_title(database::Connection& connection, std::string_view content_type,
                                           const std::string& content_id);
// Whether the graph's views and summaries title items of this type (digests they do not).
inline bool has_graph_title(std::string_view content_type) { return content_type != "digest"; }

// Entities linked to at least max(HUB_ENTITY_MIN_ABSOLUTE, floor(N x HUB_ENTITY_THRESHOLD)) and to
// more than N x HUB_ENTITY_THRESHOLD of the N linked items. Served from a per-database cache that
// is recomputed when the links change (their highest rowid moves) and at least every few minutes.
std::unordered_set<std::string> get_hub_entity_ids(database::Connection& connection);

// Live items outside `existing` linked to at least `min_shared` of the top keys' entities (hubs left
// out on request), most shared first, at most `limit`; untitled items are dropped after the limit.
std::vector<EntityItem> expand_via_entities(database::Connection& connection, const std::vector<ContentKey>& top_keys,
                                            const std::set<ContentKey>& existing, std::int64_t limit = 10,
                                            std::int64_t min_shared = 2, bool exclude_hubs = true);

// Titled live items outside `existing` with a stored similarity of at least `min_similarity` (default:
// the search surface's threshold) to a top key, best first, at most `limit`. At most 2 x limit
// rows are read per top key; a target keeps the similarity of the first top key that reached it.
std::vector<SimilarItem> expand_via_similarity(database::Connection& connection, const std::vector<ContentKey>& top_keys,
                                               const std::set<ContentKey>& existing, std::int64_t limit = 5,
                                               std::optional<double> min_similarity = std::nullopt);

// The memory of check_kg_tables, as an object so that its life cycle can be tested alone.
class KgTablesCheck {
 public:
  bool operator()(database::Connection& connection);

 private:
  runtime::Mutex mutex_;  // held across the check too: one check at a time
  std::optional<bool> answer_ ZORAL_GUARDED_BY(mutex_);
};

// The hub cache behind get_hub_entity_ids, as an object with its clock and refresh period.
class HubEntityCache {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HubEntityCache(std::chrono::seconds max_age = std::chrono::minutes(5));

  std::unordered_set<std::string> get(database::Connection& connection, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::optional<std::int64_t> links_signature;
    Clock::time_point computed_at;
    std::unordered_set<std::string> hubs;
  };

  std::chrono::seconds max_age_;
  runtime::Mutex mutex_;  // held across a computation too: one at a time
  std::map<std::string, Entry> entries_ ZORAL_GUARDED_BY(mutex_);  // by database file
};

// How many distinct items are linked to any entity, and to each entity (the entities with links).
struct LinkCounts {
  std::int64_t linked_items = 0;
  std::unordered_map<std::string, std::int64_t> items_per_entity;
};
LinkCounts count_links(database::Connection& connection);

// The one hub rule of search and the graph: of `linked_items` linked items, an entity linked to
// `entity_items` is a hub when that is at least max(15, floor(0.3 N)) and above 0.3 N.
bool is_hub_entity(std::int64_t entity_items, std::int64_t linked_items);
std::unordered_set<std::string> hub_entity_ids(const LinkCounts& counts);

// Computes the hubs from the whole link table, without any cache; an unreadable table has none.
std::unordered_set<std::string> compute_hub_entity_ids(database::Connection& connection);

}  // namespace zoral::kg
