// The search box's query language: inline filters (type:, folder:, after:, before:) taken out
// of the free text into a SearchQuery, and the recency weight the wording asks for. Pure.
#pragma once

#include <string_view>

#include "models/search/search.hpp"

namespace zoral::services::search {

// Filters that do not parse are dropped from the text without a word; every other token stays
// in the free text, joined by single blanks (a quoted token keeps its quotes).
models::search::SearchQuery parse_query_string(std::string_view raw);

}  // namespace zoral::services::search
