// The search of GET /api/search: keyword search of the query, then what the route adds to the page
// of hits: the names of the active knowledge-graph threads of each hit, and related and similar
// items found through the graph. Reads the content indexes and the graph tables.
#pragma once

#include <cstdint>
#include <vector>

#include "database/connection.hpp"
#include "models/search/search.hpp"

namespace zoral::services::search {

// Keyword search of the query, with thread badges and the graph expansion of its page.
models::search::SearchResponse search_with_graph(database::Connection& connection,
                                                 const models::search::SearchQuery& query);

// Fills `thread_names` of each hit (looked up 50 hits at a time) when the thread tables exist;
// any failure leaves the names out.
void add_thread_badges(database::Connection& connection, std::vector<models::search::SearchResultItem>& results);

struct GraphExpansion {
  std::vector<models::search::RelatedContentItem> related;
  std::vector<models::search::SimilarContentItem> similar;
};

// How many items each expansion adds to a page of the search route.
inline constexpr std::int64_t kGraphExpansionItems = 5;

// At most `related_limit` items sharing entities with the first 5 hits and 5 items of stored
// similarity to the first 3, never repeating a hit or each other, soft-deleted items left out;
// empty without the graph tables. Errors of the graph tables reach the caller.
GraphExpansion expand_graph(database::Connection& connection, const std::vector<models::search::SearchResultItem>& page,
                            std::int64_t related_limit = kGraphExpansionItems);

// Fills `related_content` (shared entities with the first 5 hits) and `similar_content` (stored
// similarity to the first 3), never repeating a hit or each other; any failure leaves both empty.
void add_graph_expansion(database::Connection& connection, models::search::SearchResponse& response);

}  // namespace zoral::services::search
