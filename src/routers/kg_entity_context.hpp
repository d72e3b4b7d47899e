// Routes under /api/kg/entity-context: one entity's backlinking panel and its summary on request.
// Part of the /api/kg route set, which includes them.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_kg_entity_context_routes(http::Router& router);

}  // namespace zoral::routers
