// The knowledge tools: `discover`, the overview of what the store holds for this connection,
// which tools it may use and how to begin.
#include <cstdint>
#include <string>
#include <string_view>

#include "kg/lookups.hpp"
#include "kg/search_expansion.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "models/content_types.hpp"
#include "services/content/content_items.hpp"
#include "services/content/tasks.hpp"

namespace zoral::mcp {
namespace {

namespace types = models::content_types;

constexpr std::int64_t kTopTopics = 5;

// One line of the content overview: the type it counts (and needs the right to read) and its label.
struct ContentCount {
  const models::ContentType* type;
  std::string_view label;
};

constexpr ContentCount kContentCounts[] = {
    {&types::note, "Notes"},   {&types::read, "Saved Articles"},   {&types::find, "Finds"},
    {&types::task, "Tasks"},   {&types::event, "Calendar Events"}, {&types::person, "People"},
    {&types::digest, "Digests"},
};

// Tasks count their current rows only, as the task lists show them.
std::int64_t item_count(database::Connection& db, const models::ContentType& type) {
  if (&type == &types::task) return services::content::count_current_tasks(db);
  return services::content::count_live_items(db, type);
}

constexpr std::string_view kDiscoverDescription =
    "Discover what's available in this Zoral instance.\n"
    "\n"
    "Returns an overview of:\n"
    "- Content counts by type (notes, reads, finds, tasks, events, people)\n"
    "- Top topics from the Knowledge Graph (if available)\n"
    "- Available tools and suggested next actions\n"
    "\n"
    "Call this first to understand what the user has stored and what you can do.\n"
    "\n"
    "No parameters required.\n";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

void append_content_overview(std::string& out, ToolContext& context) {
  out += "## Content Overview\n\n";
  std::int64_t total = 0;
  bool restricted = false;
  for (const auto& count : kContentCounts) {
    if (!context.permissions.can_read(count.type->name)) {
      restricted = true;
      continue;
    }
    try {
      const std::int64_t n = item_count(context.db(), *count.type);
      if (n <= 0) continue;
      out += "- **" + std::string(count.label) + "**: " + grouped_thousands(n) + "\n";
      total += n;
    } catch (const std::exception&) {
      // A table this store does not have yet simply has no line.
    }
  }
  out += total == 0 ? "_No content yet._\n" : "\n**Total**: " + grouped_thousands(total) + " items\n";
  if (restricted) out += "\n_Some content types are not shared with this connection._\n";
}

// Topic names are the graph's content: only a connection that may read the graph sees them.
void append_top_topics(std::string& out, ToolContext& context) {
  if (!context.permissions.can_read_graph()) return;
  try {
    if (!kg::check_kg_tables(context.db())) return;
    const auto topics = kg::top_topics(context.db(), kTopTopics);
    if (topics.empty()) return;
    out += "\n## Top Topics\n\n";
    for (const auto& topic : topics) {
      out += "- **" + topic["name"].as_optional_text().value_or("") + "** (" +
             std::to_string(topic["mention_count"].as_optional_int().value_or(0)) + " mentions)\n";
    }
  } catch (const std::exception&) {
    // The overview stands without its topics.
  }
}

std::string handle_discover(const Arguments&, ToolContext& context) {
  std::string out = "# Zoral — Your Knowledge Base\n\n";
  append_content_overview(out, context);
  append_top_topics(out, context);
  out += "\n## Available Tools\n\n";
  for (const auto& tool : get_filtered_tools(tool_registry(), context.permissions)) {
    out += "- **" + tool["name"].get<std::string>() + "**: " + first_line(tool["description"].get<std::string>()) + "\n";
  }
  out += "\n## Getting Started\n\n"
         "1. Use `search` to find specific content by keyword or topic\n"
         "2. Use `get_context` for a comprehensive briefing on a topic\n"
         "3. Use `get_recent_activity` to see what's been added recently\n"
         "4. Use `get_note`, `get_read`, or `get_find` to read full content by ID";
  return out;
}

const ToolGroup knowledge_tools({
    {11, tool_descriptor("discover", std::string(kDiscoverDescription)), handle_discover, {}, std::nullopt,
     services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
