// Routes under /api/kg/debug: the knowledge graph's developer view and manual phases. The
// application mounts them only in a development set-up (see app::developer_routes_enabled).
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_kg_debug_routes(http::Router& router);

}  // namespace zoral::routers
