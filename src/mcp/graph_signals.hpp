// What the knowledge graph adds to a page of search hits for one MCP connection: items sharing
// concepts with the best hits and items stored as similar to them, of types it may read, never
// deleted ones. Reads the graph tables and the content tables' titles.
#pragma once

#include <vector>

#include "database/connection.hpp"
#include "mcp/permissions.hpp"
#include "models/search/search.hpp"
#include "services/search/search.hpp"

namespace zoral::mcp {

// At most 10 shared-concept items (2 shared entities or more, hub entities left out) for the
// first 5 hits and 5 similar items for the first 3; empty without the graph tables. Errors of
// the graph tables reach the caller.
services::search::GraphExpansion readable_graph_items(database::Connection& connection,
                                                      const std::vector<models::search::SearchResultItem>& hits,
                                                      const ConnectionPermissions& permissions);

}  // namespace zoral::mcp
