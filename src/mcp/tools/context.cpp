// The `get_context` tool: what the user already knows about a topic, as one token-budgeted
// briefing of search hits and the items the knowledge graph relates to them. Reads the content
// indexes and tables, the graph tables, digests and calendar events.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "database/schema_errors.hpp"
#include "kg/search_expansion.hpp"
#include "log/log.hpp"
#include "mcp/context_package.hpp"
#include "mcp/graph_signals.hpp"
#include "mcp/registry.hpp"
#include "mcp/text.hpp"
#include "services/search/keyword.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::mcp {
namespace {

namespace search = models::search;

auto logger() { return log::get("zoral.mcp.tools.context"); }

constexpr std::int64_t kSearchSize = 50;
constexpr double kMissingRelevance = 0.5;
constexpr double kEntityItemScore = 0.3;
constexpr double kSimilarityWeight = 0.8;
constexpr std::size_t kEventDescriptionLength = 200;

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

std::string first_ten(const std::optional<std::string>& text) { return text.value_or("").substr(0, 10); }

// Present parts joined by ". ".
std::string joined_parts(const std::vector<std::optional<std::string>>& parts) {
  std::string out;
  for (const auto& part : parts)
    if (present(part)) out += (out.empty() ? "" : ". ") + *part;
  return out;
}

std::optional<std::string> labelled(std::string_view label, const std::optional<std::string>& value) {
  if (!present(value)) return std::nullopt;
  return std::string(label) + *value;
}

Excerpt note_excerpt(const database::Row& row) {
  std::string text = row.text("summary").value_or("");
  if (text.empty()) {
    if (const auto html = row.text("text"); present(html)) text = html_to_markdown(*html);
  }
  const auto date = row.text("date");
  return {row.text("title").value_or("Untitled Note"), text, present(date) ? *date : first_ten(row.text("created_at"))};
}

Excerpt read_excerpt(const database::Row& row) {
  std::string title = row.text("title").value_or("Untitled Article");
  if (const auto domain = row.text("source_domain"); present(domain)) title += " (" + *domain + ")";
  return {title, row.text("summary").value_or(""), first_ten(row.text("created_at"))};
}

Excerpt find_excerpt(const database::Row& row) {
  auto text = row.text("description");
  if (!present(text)) text = row.text("why_interesting");
  return {row.text("name").value_or("Untitled Find"), text.value_or(""), first_ten(row.text("created_at"))};
}

Excerpt task_excerpt(const database::Row& row) {
  auto priority = row.text("priority");
  if (priority == "none") priority.reset();
  const auto due = row.text("due_date");
  const std::string text = joined_parts({row.text("description"), labelled("Priority: ", priority),
                                         row["is_completed"].as_optional_int().value_or(0) != 0
                                             ? std::optional<std::string>("Status: Completed")
                                             : std::nullopt,
                                         labelled("Due: ", due)});
  return {row.text("text").value_or("Untitled Task"), text, present(due) ? *due : first_ten(row.text("created_at"))};
}

Excerpt digest_excerpt(const database::Row& row) {
  return {row.text("headline").value_or("Digest"), row.text("content").value_or(""), first_ten(row.text("generated_at"))};
}

Excerpt event_excerpt(const database::Row& row) {
  const auto start = row.text("start_time");
  std::optional<std::string> description = row.text("description");
  if (description) description = std::string(utils::truncate_code_points(*description, kEventDescriptionLength));
  return {row.text("title").value_or("Event"),
          joined_parts({labelled("When: ", start), labelled("Location: ", row.text("location")), description}),
          first_ten(start)};
}

struct ExcerptSource {
  std::string_view type;
  std::string_view sql;
  Excerpt (*build)(const database::Row&);
};

// Deleted items never enter a briefing; the tables of digests and events may be missing.
constexpr ExcerptSource kExcerptSources[] = {
    {"note", "SELECT title, text, summary, date, created_at FROM notes WHERE id = ? AND is_deleted = 0", note_excerpt},
    {"read", "SELECT title, summary, source_domain, created_at FROM reads WHERE id = ? AND is_deleted = 0", read_excerpt},
    {"find", "SELECT name, description, why_interesting, created_at FROM finds WHERE id = ? AND is_deleted = 0",
     find_excerpt},
    {"task",
     "SELECT text, description, due_date, priority, is_completed, created_at FROM tasks WHERE id = ? AND is_deleted = 0",
     task_excerpt},
    {"digest", "SELECT headline, content, generated_at FROM digests WHERE id = ?", digest_excerpt},
    {"event", "SELECT title, start_time, location, description FROM google_calendar_events WHERE id = ?", event_excerpt},
};

// Empty for a missing row, a missing table and a type without an excerpt (people).
Excerpt fetch_excerpt(database::Connection& db, const ContextCandidate& candidate) {
  for (const auto& source : kExcerptSources) {
    if (source.type != candidate.type) continue;
    return database::unless_schema_missing(Excerpt{}, [&] {
      const auto row = db.query_one(source.sql, {candidate.id});
      return row ? source.build(*row) : Excerpt{};
    });
  }
  return {};
}

// The weighted types the connection may read, cut to `include` when it names any.
std::vector<std::string> allowed_types(const std::vector<std::string>& include, const ConnectionPermissions& permissions) {
  std::vector<std::string> allowed;
  for (const auto& weight : TYPE_WEIGHTS) {
    const std::string type(weight.type);
    if (!permissions.can_read(type)) continue;
    if (!include.empty() && std::find(include.begin(), include.end(), type) == include.end()) continue;
    allowed.push_back(type);
  }
  return allowed;
}

std::vector<search::SearchEntityType> searchable(const std::vector<std::string>& types) {
  std::vector<search::SearchEntityType> searchable_types;
  for (const auto& type : types)
    if (const auto parsed = search::parse_search_entity_type(type)) searchable_types.push_back(*parsed);
  return searchable_types;
}

std::vector<ContextCandidate> hit_candidates(const std::vector<search::SearchResultItem>& hits,
                                             const RecencyProfile& profile, LocalTime now) {
  std::vector<ContextCandidate> candidates;
  for (const auto& hit : hits) {
    const std::string type(search::to_string(hit.type));
    const double relevance = hit.relevance_score && *hit.relevance_score != 0 ? *hit.relevance_score : kMissingRelevance;
    const auto time = hit.timestamp_text();
    candidates.push_back({relevance * type_weight(type) * recency_multiplier(time, profile, now), type, hit.id, time});
  }
  return candidates;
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
    for (const auto& item : graph.similar)
      candidates.push_back({item.similarity * type_weight(item.type) * kSimilarityWeight, item.type, item.id, std::nullopt});
  } catch (const std::exception& error) {
    logger()->debug("KG expansion failed: {}", error.what());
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
    logger()->error("Context search failed: {}", error.what());
    return std::string("Search failed: ") + error.what();
  }
  auto candidates = hit_candidates(response.results, profile, utils::now_with_timezone().local);
  add_graph_candidates(db, response.results, context.permissions, candidates);
  const std::size_t consulted = candidates.size();
  const auto package = fill_budget(std::move(candidates), topic, budget,
                                   [&](const ContextCandidate& candidate) { return fetch_excerpt(db, candidate); });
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
