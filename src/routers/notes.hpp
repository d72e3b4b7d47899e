// The route set under /api/notes: notes, day counts, days with content, folder suggestions.
// Parses requests, calls the notes service, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_note_routes(http::Router& router);

}  // namespace zoral::routers
