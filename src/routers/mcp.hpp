// Routes under /api/mcp: the MCP access switch and discovery card, Claude Desktop's
// configuration entry, and the connection profiles of MCP clients.
#pragma once

#include "http/http.hpp"

namespace zoral::routers {

void add_mcp_routes(http::Router& router);

}  // namespace zoral::routers
