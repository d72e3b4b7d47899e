// The enrichment and suggestion routes of the /api/ai set: on-demand enrichment of notes, reads
// and finds, an item's pending suggestions, and the action on one suggestion.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_ai_enrichment_routes(http::Router& router);

}  // namespace zoral::routers
