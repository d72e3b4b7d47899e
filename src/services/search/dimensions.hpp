// Multi-dimensional search: the keyword search of each type plus the items found through the
// name of their folder, their user and AI tags and their source domain, merged per item with
// every dimension that found it. Reads only, on the caller's connection.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/search/search.hpp"

namespace zoral::services::search {

// Rows read per type by each dimension search.
inline constexpr std::int64_t kDimensionHitsPerType = 30;

// The order the answer comes in: oldest first when asked, otherwise newest first.
models::search::SearchSort applied_order(models::search::SearchSort sort_by);

// The content hits of every type asked (note, read, find, person, event when none are; digests
// only when asked), then for a non-blank text the folder, tag and domain hits merged in, newest
// first (oldest first for date_asc), paged. Several terms are searched as any of them, otherwise the text with every word.
models::search::SearchResponse multi_dimensional_search(database::Connection& connection,
                                                        const models::search::SearchQuery& query,
                                                        const std::optional<std::vector<std::string>>& terms);

// The dimensions an item can be found by besides its content, and how one search of them matches.
enum class Dimension { folder, tag, domain };
struct DimensionMatch {
  std::string pattern;  // compared with the lower-cased names: as a LIKE pattern, or for equality
  bool exact = false;
  std::int64_t limit = kDimensionHitsPerType;
  std::optional<std::string> after, before;  // YYYY-MM-DD, inclusive
};
// The live notes, reads or finds (other types: none) the dimension finds, newest first, each
// with match_source set to the dimension's name. SQL errors reach the caller.
std::vector<models::search::SearchResultItem> search_dimension(database::Connection& connection, Dimension dimension,
                                                               models::search::SearchEntityType type,
                                                               const DimensionMatch& match);

// The dimension searches: nothing for a blank text; the text lower-cased (Unicode) is matched as
// "%text%" against lower-cased names, so "%" and "_" in it are wildcards. Live rows only, in the
// date bounds, newest first, at most kDimensionHitsPerType; an SQL error is a warning and ends
// the search with the hits built so far. Notes, reads and finds only.
std::vector<models::search::SearchResultItem> search_by_folder_name(database::Connection& connection,
                                                                    const std::string& text,
                                                                    models::search::SearchEntityType type,
                                                                    const std::optional<std::string>& after,
                                                                    const std::optional<std::string>& before);
// User tags (entity_tags with tags.name) and AI tags (ai_tags.tag; no table: no AI tags), each item once.
std::vector<models::search::SearchResultItem> search_by_tags(database::Connection& connection, const std::string& text,
                                                             models::search::SearchEntityType type,
                                                             const std::optional<std::string>& after,
                                                             const std::optional<std::string>& before);
// Reads and finds among `types` whose source_domain matches.
std::vector<models::search::SearchResultItem> search_by_domain(
    database::Connection& connection, const std::string& text, const std::vector<models::search::SearchEntityType>& types,
    const std::optional<std::string>& after, const std::optional<std::string>& before);

// The base hits, one per item (type, id), then the additional hits of new items; every hit's
// match_source is recorded in the kept hit's match_sources. Scores are those of the first finder.
std::vector<models::search::SearchResultItem> merge_results(std::vector<models::search::SearchResultItem> base,
                                                            std::vector<models::search::SearchResultItem> additional);

// Fuzzy title matching when nothing else matched. This system has no fuzzy matcher, so the
// fallback says so at debug level and finds nothing.
std::vector<models::search::SearchResultItem> fuzzy_search_fallback(database::Connection& connection,
                                                                    const std::string& text);

}  // namespace zoral::services::search
