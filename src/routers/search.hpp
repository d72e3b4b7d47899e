// The route set under /api/search: keyword search with thread badges and graph expansion, and
// the search box's suggestions. Parses requests, calls the search services; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_search_routes(http::Router& router);

}  // namespace zoral::routers
