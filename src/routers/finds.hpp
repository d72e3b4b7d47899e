// The route set under /api/finds: things to try, their status, favourite flag and extraction.
// Parses requests, calls the finds service, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_find_routes(http::Router& router);

}  // namespace zoral::routers
