// The `get_context` tool: what the user already knows about a topic, as one token-budgeted
// briefing of search hits and the items the knowledge graph relates to them. Reads the content
// indexes and tables, the graph tables, digests and calendar events.
#include <algorithm>
#include <string>
#include <vector>

#include "kg/search_expansion.hpp"
#include "log/log.hpp"
#include "mcp/context_excerpts.hpp"
#include "mcp/context_package.hpp"
#include "mcp/graph_signals.hpp"
#include "mcp/registry.hpp"
#include "services/search/keyword.hpp"
#include "mcp/clock.hpp"

namespace zoral::mcp {
namespace {

namespace search = models::search;

// Answers one topic with a single briefing cut to a token budget. The handler narrows the content
// types first by permission and then by the caller's wish, runs one search over them, and scores
// the hits with the chosen recency profile. Those hits then seed the graph step, which appends
// further candidates to the same vector, so the search has to come first. The filled package and
// the number of candidates considered go into the reply. A failed search ends the call with a
// message, while a failed graph step costs only the extra candidates.
auto context_logger() { return log::get("zoral.mcp.tools.context"); }

constexpr std::int64_t kSearchSize = 50;
// Flat base score for an item that merely shares an entity with a hit. Similar items score by
// their similarity times 0.8 instead, so within one type a similar item outranks an entity item
// once its similarity passes 0.375.
constexpr double kEntityItemScore = 0.3;
constexpr double kSimilarityWeight = 0.8;

// The weighted types the connection may read, cut to `include` when it names any.
std::vector<std::string> allowed_types(const std::vector<std::string>& include, const ConnectionPermissions& permissions) {
  std::vector<std::string> allowed;
  for (const auto& weight : TYPE_WEIGHTS) {
    const std::string type(weight.type);
    // The permission test stands apart from `include`, so a caller can narrow the set but not
    // widen it. Names in `include` that have no weight match nothing and drop out silently.
    if (!permissions.can_read(type)) continue;
    if (!include.empty() && std::find(include.begin(), include.end(), type) == include.end()) continue;
    allowed.push_back(type);
  }
  return allowed;
}

// Converts type names to the search enum and drops those the parser does not know. The result may
// therefore be empty even when the input was not, which the handler checks before searching.
std::vector<search::SearchEntityType> searchable(const std::vector<std::string>& types) {
  std::vector<search::SearchEntityType> searchable_types;
  for (const auto& type : types)
    if (const auto parsed = search::parse_search_entity_type(type)) searchable_types.push_back(*parsed);
  return searchable_types;
}

// Related and similar items of readable types; a failure keeps the hits alone.
void add_graph_candidates(database::Connection& db, const std::vector<search::SearchResultItem>& hits,
                          const ConnectionPermissions& permissions, std::vector<ContextCandidate>& candidates) {
  if (hits.empty()) return;
  try {
    if (!kg::check_kg_tables(db)) return;
    const auto graph = readable_graph_items(db, hits, permissions);
    for (const auto& item : graph.related)
      candidates.push_back({kEntityItemScore * type_weight(item.type), item.type, item.id, std::nullopt});
    // With a type weight of 1.0, a similarity of 0.9 gives 0.9 * 1.0 * 0.8 = 0.72, against 0.3 for
    // an entity item of that type.
    for (const auto& item : graph.similar)
      candidates.push_back({item.similarity * type_weight(item.type) * kSimilarityWeight, item.type, item.id, std::nullopt});
  } catch (const std::exception& error) {
    // Both loops run after the graph has been read, so a failure in that read leaves the
    // candidates exactly as the search produced them.
    context_logger()->debug("KG expansion failed: {}", error.what());
  }
}

std::string handle_get_context(const Arguments& arguments, ToolContext& context) {
  const std::string topic = arguments.text("topic");
  if (topic.empty()) return "Please provide a topic.";
  const std::int64_t budget = context_budget(arguments.integer("max_tokens"));
  const RecencyProfile& profile = recency_profile(arguments.text("recency_bias"));
  const auto types = searchable(allowed_types(arguments.text_list("include_types"), context.permissions));
  if (types.empty()) return "No content types available for this query.";

  auto& db = context.db();
  search::SearchQuery query;
  query.query = topic;
  query.types = types;
  query.limit = kSearchSize;
  search::SearchResponse response;
  try {
    response = services::search::search(db, query);
  } catch (const std::exception& error) {
    context_logger()->error("Context search failed: {}", error.what());
    return std::string("Search failed: ") + error.what();
  }
  auto candidates = hit_candidates(response.results, profile, local_now().local);
  add_graph_candidates(db, response.results, context.permissions, candidates);
  // Counted before the move below, because a moved-from vector no longer has a dependable size.
  const std::size_t consulted = candidates.size();
  // The excerpt reader is passed as a callback, so no excerpt is loaded until the budget is being
  // filled.
  const auto package = fill_budget(std::move(candidates), topic, budget,
                                   [&](const ContextCandidate& candidate) { return fetch_excerpt(db, candidate.type, candidate.id); });
  return compose_context(topic, package, consulted);
}

constexpr const char* kGetContextDescription =
    "Get a comprehensive, token-budgeted context package on a topic.\n"
    "\n"
    "Assembles the most relevant information from notes, articles, finds and tasks into a single "
    "briefing, using search together with Knowledge Graph expansion to find both directly matching "
    "and related content.\n"
    "\n"
    "Use this before answering a question or starting a task, to learn what the user already knows.\n"
    "\n"
    "**Parameters:**\n"
    "- topic (required): what to gather context for\n"
    "- max_tokens (optional): token budget, default 4000, range 1000-8000\n"
    "- include_types (optional): any of note, read, find, task, digest, event\n"
    "- recency_bias (optional): \"recent\", \"balanced\" (default) or \"archival\"\n"
    "\n"
    "**Examples:**\n"
    "- get_context(topic=\"product launch\") gives a balanced briefing on the launch\n"
    "- get_context(topic=\"hiring\", recency_bias=\"recent\") favours the last few weeks\n"
    "- get_context(topic=\"machine learning\", include_types=[\"note\", \"read\"]) uses only notes and articles\n";

// The budget range, type names and bias names repeat those in the description above, so change
// both together.
nlohmann::ordered_json context_properties() {
  return {
      {"topic", {{"type", "string"}, {"description", "The topic to gather context for"}}},
      {"max_tokens", {{"type", "integer"}, {"description", "Token budget (default: 4000, range: 1000-8000)"}}},
      {"include_types",
       {{"type", "array"},
        {"items", {{"type", "string"}, {"enum", {"note", "read", "find", "task", "digest", "event"}}}},
        {"description", "Content types to include (default: all permitted)"}}},
      {"recency_bias",
       {{"type", "string"},
        {"enum", {"recent", "balanced", "archival"}},
        {"description", "How much to favor recent vs. older content (default: balanced)"}}},
  };
}

const ToolGroup context_tools({
    {12, tool_descriptor("get_context", kGetContextDescription, context_properties(), {"topic"}), handle_get_context,
     {"find", "note", "read"}, std::nullopt, services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
