// The `search` tool: the keyword search over the types the connection may read, decorated with
// the names of the active threads of each hit and the items the knowledge graph relates to the
// best hits, as one Markdown reply. Reads the content indexes, folders and the graph tables.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kg/search_expansion.hpp"
#include "log/log.hpp"
#include "mcp/graph_signals.hpp"
#include "mcp/rate_limit.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "services/content/folders.hpp"
#include "services/search/keyword.hpp"
#include "utils/text.hpp"

namespace zoral::mcp {
namespace {

namespace search = models::search;

auto search_logger() { return log::get("zoral.mcp.tools.search"); }

// The cap is applied without an error, so asking for 80 results gives at most 50. The limit text
// in search_properties repeats this number and the default.
constexpr std::int64_t MCP_MAX_RESULTS = 50;
constexpr std::int64_t kDefaultResults = 20;
// What the search record accepts; more is cut to MCP_MAX_RESULTS first, less is an error.
constexpr std::int64_t kLeastResults = 1;
// Counted in code points, not bytes, as result_block cuts with truncate_code_points.
constexpr std::size_t kPreviewLength = 400;

// The asked types that are searchable and readable, in the order given; without a list, every
// readable searchable type.
std::vector<search::SearchEntityType> permitted_types(const std::vector<std::string>& asked,
                                                      const ConnectionPermissions& permissions) {
  std::vector<search::SearchEntityType> types;
  // Only a list that was empty from the start means "everything". A list whose names are all
  // refused below stays empty, so a filter on an unreadable type does not widen into a search of
  // all types.
  if (asked.empty()) {
    for (const auto type : search::kSearchEntityTypes)
      if (permissions.can_read(search::to_string(type))) types.push_back(type);
    return types;
  }
  for (const auto& name : asked) {
    // A name must parse, be spelled exactly as to_string writes it, be readable, and not be in the
    // list yet. Asking for "note", "Note", "note" thus gives note once, and the names dropped are
    // not reported.
    const auto type = search::parse_search_entity_type(name);
    if (type && name == search::to_string(*type) && permissions.can_read(name) &&
        std::find(types.begin(), types.end(), *type) == types.end())
      types.push_back(*type);
  }
  return types;
}

// A missing sort order means relevance. An unknown one throws ArgumentError, which handle_search
// does not catch, so it ends the call before any search runs.
search::SearchSort sort_of(const Arguments& arguments) {
  const std::string text = arguments.text("sort_by");
  if (text.empty()) return search::SearchSort::relevance;
  const auto sort = search::parse_search_sort(text);
  if (!sort) throw ArgumentError("sort_by must be one of 'relevance', 'date_desc' or 'date_asc'");
  return *sort;
}

// A missing limit becomes 20, 80 becomes 50, and 0 or a negative number throws. The cap is applied
// first, so a large number can never reach the error.
std::int64_t limit_of(const Arguments& arguments) {
  const std::int64_t limit = std::min(arguments.integer("limit").value_or(kDefaultResults), MCP_MAX_RESULTS);
  if (limit < kLeastResults) throw ArgumentError("limit must be between 1 and 100");
  return limit;
}

std::string no_results(const std::string& query) {
  return "No results found for '" + query + "'.\n\nTry:\n- Using different keywords\n- Removing filters\n- Checking spelling";
}

// "(3 notes, 1 persons)": each type's count on the page, in order of first appearance.
std::string type_counts(const std::vector<search::SearchResultItem>& results) {
  // A vector of pairs instead of a map, because a map would sort the types and lose the order of
  // first appearance. The linear search is cheap, as there are only a few types.
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& item : results) {
    const std::string type(search::to_string(item.type));
    const auto found = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == type; });
    if (found == counts.end()) {
      counts.emplace_back(type, 1);
    } else {
      ++found->second;
    }
  }
  std::vector<std::string> parts;
  for (const auto& [type, count] : counts) parts.push_back(std::to_string(count) + " " + type + "s");
  return "(" + join(parts) + ")";
}

// Turns the ISO form YYYY-MM-DDTHH:MM:SS into the same text with a space in the middle, which is
// easier to read in the reply.
std::string event_time(const utils::DateTime& start) {
  std::string text = utils::format_iso(start);
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

// One hit as a heading and a list of its details. ID and preview are always written; most other
// lines appear only when the item has the value, and some only for reads or events.
std::string result_block(const search::SearchResultItem& item) {
  std::vector<std::string> lines = {"### [" + upper_ascii(search::to_string(item.type)) + "] " + item.title.value_or("Untitled"),
                                    "- **ID**: `" + item.id + "`"};
  // Keeps the date part of the timestamp. A shorter text is taken whole, since substr from
  // position 0 does not throw.
  if (const auto time = item.timestamp_text()) lines.push_back("- **Date**: " + time->substr(0, 10));
  if (item.folder_name) lines.push_back("- **Folder**: " + *item.folder_name);
  // Filled in by add_thread_badges, so add_graph_signals has to run before this block is built.
  if (!item.thread_names.empty()) lines.push_back("- **Threads**: " + join(item.thread_names));
  if (item.type == search::SearchEntityType::read && item.source_domain && !item.source_domain->empty())
    lines.push_back("- **Source**: " + *item.source_domain);
  if (item.type == search::SearchEntityType::event) {
    if (item.event_start_time) lines.push_back("- **When**: " + event_time(*item.event_start_time));
    if (item.event_status) lines.push_back("- **Status**: " + *item.event_status);
  }
  // The cut falls between code points, so a multi-byte character is not split. Comparing byte
  // sizes then tells whether something was removed: a preview of 400 code points or fewer gets no
  // ellipsis.
  const std::string_view preview = utils::truncate_code_points(item.preview, kPreviewLength);
  lines.push_back("- **Preview**: " + std::string(preview) + (preview.size() < item.preview.size() ? "..." : ""));
  if (!item.match_sources.empty()) lines.push_back("- **Matched in**: " + join(item.match_sources));
  // A score of zero is left out just like a missing one. Others are rounded to two decimals, so
  // 0.876 is shown as 0.88.
  if (item.relevance_score && *item.relevance_score != 0)
    lines.push_back(fmt::format("- **Relevance**: {:.2f}", *item.relevance_score));
  std::string block;
  // The newline goes before each line except the first, so the block has none at its end and
  // compose_reply controls the spacing between blocks.
  for (const auto& line : lines) block += (block.empty() ? "" : "\n") + line;
  return block;
}

// Empty when the graph gave nothing, so compose_reply can append it without a check. Each section
// brings its own leading rule and heading, and appears only if it has items.
std::string graph_blocks(const services::search::GraphExpansion& graph) {
  std::string out;
  if (!graph.related.empty()) {
    out += "\n\n---\n### Related via shared concepts\n";
    for (const auto& item : graph.related)
      out += fmt::format("\n- [{}] {} ({} shared concepts) — ID: `{}`", upper_ascii(item.type), item.title,
                         item.shared_count, item.id);
  }
  if (!graph.similar.empty()) {
    out += "\n\n---\n### Semantically similar\n";
    for (const auto& item : graph.similar)
      out += fmt::format("\n- [{}] {} (similarity: {:.2f}) — ID: `{}`", upper_ascii(item.type), item.title,
                         item.similarity, item.id);
  }
  return out;
}

// Thread names and related items; a failure keeps what was gathered before it.
services::search::GraphExpansion add_graph_signals(database::Connection& db, search::SearchResponse& response,
                                                   const ConnectionPermissions& permissions) {
  services::search::GraphExpansion graph;
  try {
    // Without the graph tables the search still works: the hits simply come without thread names
    // and related items.
    if (!kg::check_kg_tables(db)) return graph;
    // Changes the hits in place, while the related items are returned separately. Running it first
    // means a failure in the next step still leaves the thread names on the hits.
    services::search::add_thread_badges(db, response.results);
    graph = readable_graph_items(db, response.results, permissions);
  } catch (const std::exception& error) {
    // The search has already succeeded at this point, so a graph failure is logged and the plain
    // results are still sent.
    search_logger()->warn("KG enrichment failed (falling back to FTS5-only): {}", error.what());
  }
  return graph;
}

// Joins the heading, the counts, the hits, the graph sections and the closing hints, in that
// order. The total in the heading is the search service's own figure, whereas type_counts counts
// just the hits in this reply, so the two need not add up.
std::string compose_reply(const std::string& query, const search::SearchResponse& response,
                          const services::search::GraphExpansion& graph) {
  std::string out = "## Search Results for '" + query + "'\n\nFound **" + std::to_string(response.total) + "** results";
  if (!response.results.empty()) out += "\n\n" + type_counts(response.results);
  for (const auto& item : response.results) out += "\n\n" + result_block(item);
  out += graph_blocks(graph);
  out += "\n\n---\n**Next steps:** Use `get_note`, `get_read`, `get_find`, or `get_person_context` with the ID to get "
         "full content. Use `get_related_content` with a content type and ID to explore connections. Use "
         "`get_entity_context` to look up a concept.";
  return out;
}

// Turns the arguments into a search request, runs it, adds the graph information to the hits and
// composes the reply. Bad lists, dates, limits and sort orders throw ArgumentError out of this
// function; failures of the search itself become a reply.
std::string handle_search(const Arguments& arguments, ToolContext& context) {
  // The limit comes first: a call refused below for a missing query still takes its slot.
  if (!search_rate_limit().try_acquire()) {
    return "Rate limit exceeded. Please wait a moment before searching again (max 30 searches per minute).";
  }
  const std::string query = arguments.text("query");
  if (query.empty()) return "Please provide a search query.";
  const auto types = permitted_types(arguments.text_list("types"), context.permissions);
  // Answered here so that an empty type list is not passed on to the search service as a filter.
  if (types.empty()) return "No content types available for this query.";

  auto& db = context.db();
  search::SearchQuery request;
  request.query = query;
  request.types = types;
  // The caller gives folder names while the request works with IDs, so the names are looked up
  // first.
  request.folder_ids = services::content::folder_ids_named(db, arguments.text_list("folders"));
  request.after = arguments.date("after");
  request.before = arguments.date("before");
  request.limit = limit_of(arguments);
  request.sort_by = sort_of(arguments);

  // Declared outside the try block because the graph step and the reply below still need it.
  search::SearchResponse response;
  try {
    response = services::search::search(db, request);
  } catch (const std::exception& error) {
    search_logger()->error("Search failed: {}", error.what());
    return std::string("Search failed: ") + error.what();
  }
  // Returns before the graph step, which works from the hits and would have nothing to start from.
  if (response.results.empty()) return no_results(query);
  // Must run before compose_reply, because it writes the thread names into the response that is
  // passed on.
  const auto graph = add_graph_signals(db, response, context.permissions);
  return compose_reply(query, response, graph);
}

constexpr const char* kSearchDescription =
    "Search across the user's notes, reads, finds, people, calendar events, and digests.\n"
    "\n"
    "Returns matching items with previews, thread context from the Knowledge Graph, and related "
    "items found through shared concepts and semantic similarity.\n"
    "\n"
    "Use `get_note`, `get_read`, `get_find` or `get_person_context` with a result's ID for its full "
    "content, `get_entity_context` for a person, topic or concept, and `get_related_content` for more "
    "items related to one result.\n"
    "\n"
    "**Capabilities:**\n"
    "- Natural language queries\n"
    "- Matches content, folder names, tags and domains\n"
    "- Hybrid BM25 and recency scoring\n"
    "- Knowledge Graph enrichment (threads, shared concepts, similar items)\n"
    "\n"
    "**Filters:**\n"
    "- types: note, read, find, person, event, digest\n"
    "- folders: folder names\n"
    "- after / before: YYYY-MM-DD\n"
    "- sort_by: \"relevance\" (default), \"date_desc\" or \"date_asc\"\n"
    "\n"
    "**Examples:**\n"
    "- \"meeting notes from last week\" finds recent notes about meetings\n"
    "- \"what do I know about AI?\" finds everything mentioning AI\n"
    "- \"articles I saved in January\" finds reads saved in January\n";

// The enum values for types and sort_by have to match the spellings that permitted_types and
// sort_of accept; a type spelled differently would be dropped there without a message.
nlohmann::ordered_json search_properties() {
  // Builds the schema of a list argument around the given schema of one element, so that types can
  // restrict its elements to an enum while folders takes free strings.
  const auto string_list = [](nlohmann::ordered_json items, const char* description) {
    return nlohmann::ordered_json{{"type", "array"}, {"items", std::move(items)}, {"description", description}};
  };
  // In nlohmann's initialiser lists, a list made up of pairs that start with a string becomes an
  // object, while the plain strings after "enum" stay an array. The extra braces around a single
  // pair are therefore needed.
  return {
      {"query", {{"type", "string"}, {"description", "Search query (natural language supported)"}}},
      {"types", string_list({{"type", "string"}, {"enum", {"note", "read", "find", "person", "event", "digest"}}},
                            "Filter by content types (default: all types)")},
      {"folders", string_list({{"type", "string"}}, "Filter by folder names")},
      {"after", {{"type", "string"}, {"description", "Only results after this date (YYYY-MM-DD)"}}},
      {"before", {{"type", "string"}, {"description", "Only results before this date (YYYY-MM-DD)"}}},
      {"sort_by",
       {{"type", "string"}, {"enum", {"relevance", "date_desc", "date_asc"}}, {"description", "Sort order (default: relevance)"}}},
      {"limit", {{"type", "integer"}, {"description", "Max results to return (default: 20, max: 50)"}}},
  };
}

// Only the query is required. The handler fills in the rest: the readable types, a limit of 20 and
// sorting by relevance.
const ToolGroup search_tools({
    {1, tool_descriptor("search", kSearchDescription, search_properties(), {"query"}), handle_search,
     {"note", "read", "find", "task", "event", "person", "digest"}, std::nullopt, services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
