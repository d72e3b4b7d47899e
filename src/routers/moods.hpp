// Routes under /api/moods: list by day or range, today's latest, one mood, create, delete.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_mood_routes(http::Router& router);

}  // namespace zoral::routers
