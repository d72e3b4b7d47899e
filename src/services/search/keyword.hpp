// Keyword search over the full-text indexes of notes, reads, finds, people, calendar events and
// digests, and the title suggestions of the search box. Reads only; owns the search SQL.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/search/search.hpp"

namespace zoral::services::search {

// Rows read per type.
inline constexpr std::int64_t kHitsPerType = 50;

// The hits of one type, at most kHitsPerType: with an expression ranked by BM25 (people by name),
// without one the newest first under the same filters. Never throws for the database: a failing
// type is logged and answers no hits, so the other types still answer.
std::vector<models::search::SearchResultItem> search_entity_type(database::Connection& connection,
                                                                 models::search::SearchEntityType type,
                                                                 const models::search::SearchQuery& query,
                                                                 const std::string& expression);

// Every requested type (all six when none are), sorted, paged; `grouped` follows the page.
models::search::SearchResponse search(database::Connection& connection, const models::search::SearchQuery& query);

// Up to `limit` distinct note titles, read titles, find names and person names that contain
// `text` ("%" and "_" in it are LIKE wildcards, ASCII letter case is ignored), those that begin
// with it first, then in lower-case order.
std::vector<std::string> search_suggestions(database::Connection& connection, const std::string& text,
                                            std::int64_t limit);

}  // namespace zoral::services::search
