// The search box's query language: inline filters (type:, folder:, after:, before:) taken out
// of the free text into a SearchQuery, and the recency weight the wording asks for. Pure.
#pragma once

#include <cstddef>
#include <string_view>

#include "models/search/search.hpp"

namespace zoral::services::search {

// A query names at most this many folders: every type's statement binds each of them.
inline constexpr std::size_t kMaxSearchFolders = 100;

// Types and folders are sets, kept in the order first named: a repeat adds nothing. A new folder
// is not added either (false) to a query that names kMaxSearchFolders folders already.
void add_search_type(models::search::SearchQuery& query, models::search::SearchEntityType type);
bool add_search_folder(models::search::SearchQuery& query, std::string_view folder_id);

// Filters that do not parse are dropped from the text without a word; every other token stays
// in the free text, joined by single blanks (a quoted token keeps its quotes). Folders named
// past kMaxSearchFolders are dropped, as terms past kMaxQueryTerms are.
models::search::SearchQuery parse_query_string(std::string_view raw);

}  // namespace zoral::services::search
