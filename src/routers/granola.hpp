// Routes under /api/granola: the Granola status and meeting listing for the picker, the
// already-imported test, the import, and the attendee suggestions of an imported note with
// their confirmation.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_granola_routes(http::Router& router);

}  // namespace zoral::routers
