// Routes under /api/kg: the knowledge graph's status, threads, connections, content context,
// entities, feedback, rebuild, reset, inspector and entity annotations.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_kg_routes(http::Router& router);

}  // namespace zoral::routers
