// The route set under /api/people: people and contacts, the user's own card, the People feature
// switch and a person's interaction timeline, AI context and summary state.
// Parses requests, calls the people and interaction services, shapes the replies; no SQL here.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_people_routes(http::Router& router);

}  // namespace zoral::routers
