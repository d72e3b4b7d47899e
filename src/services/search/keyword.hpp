// Keyword search over the full-text indexes of notes, reads, finds, people, calendar events and
// digests, and the title suggestions of the search box. Reads only; owns the search SQL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/search/search.hpp"

namespace zoral::services::search {

// Rows read per type.
inline constexpr std::int64_t kHitsPerType = 50;

// The hits of one type, at most kHitsPerType: with an expression ranked by BM25 (people by name),
// without one the newest first under the same filters. A type that cannot apply the query's
// filters (folders, or dates without words) has no hits. A type whose statement fails (a malformed
// expression, a table not there yet) is logged and answers no hits, so the other types still
// answer; any other failure (a damaged store, memory, I/O) is thrown. Highlighting costs a
// sanitiser pass per hit, so `highlight` holds the text still to be highlighted: finish_highlights
// turns it into the highlight for the hits that are answered.
std::vector<models::search::SearchResultItem> search_entity_type(database::Connection& connection,
                                                                 models::search::SearchEntityType type,
                                                                 const models::search::SearchQuery& query,
                                                                 const std::string& expression);
void finish_highlights(std::vector<models::search::SearchResultItem>& items, std::string_view query_text);

// The hits from `offset` on, at most `limit`.
std::vector<models::search::SearchResultItem> page_of(std::vector<models::search::SearchResultItem> hits,
                                                      std::int64_t offset, std::int64_t limit);

// Every requested type (all six when none are), sorted, paged; `grouped` follows the page.
models::search::SearchResponse search(database::Connection& connection, const models::search::SearchQuery& query);

// Up to `limit` distinct note titles, read titles, find names and person names that contain
// `text` ("%" and "_" in it are LIKE wildcards, ASCII letter case is ignored), those that begin
// with it first, then in lower-case order. A text longer than database::kMaxLikeTextLength throws
// database::LikeTextTooLong.
std::vector<std::string> search_suggestions(database::Connection& connection, const std::string& text,
                                            std::int64_t limit);

}  // namespace zoral::services::search
