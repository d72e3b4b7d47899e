// The route set under /api/reads: saved pages, their status, favourite flag and refresh.
// Parses requests, calls the reads service, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_read_routes(http::Router& router);

}  // namespace zoral::routers
