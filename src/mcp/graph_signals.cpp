// The search service's graph expansion, cut to the connection's read types.
#include "mcp/graph_signals.hpp"

namespace zoral::mcp {
namespace {

// The limit applies before the permission filter below, so a connection that lacks some types can
// get fewer items than this, with no others in their place.
constexpr std::int64_t kSharedConceptItems = 10;

}  // namespace

services::search::GraphExpansion readable_graph_items(database::Connection& connection,
                                                      const std::vector<models::search::SearchResultItem>& hits,
                                                      const ConnectionPermissions& permissions) {
  auto expansion = services::search::expand_graph(connection, hits, kSharedConceptItems);
  // Both lists are filtered because the expansion takes no permissions and may name items of any
  // type.
  std::erase_if(expansion.related, [&](const auto& item) { return !permissions.can_read(item.type); });
  std::erase_if(expansion.similar, [&](const auto& item) { return !permissions.can_read(item.type); });
  return expansion;
}

}  // namespace zoral::mcp
