// The route set under /api/meetings: recordings, their processing and status, speakers,
// suggestions and auto-apply rules, and the meeting speech credentials and configuration.
// Parses requests, calls the meetings services, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_meeting_routes(http::Router& router);

}  // namespace zoral::routers
