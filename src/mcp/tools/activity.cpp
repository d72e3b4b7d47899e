// The `get_recent_activity` tool: what the user added lately across digests, events, finds,
// notes, reads and tasks, newest first with per-type counts. The search service reads each
// type's newest items; a type whose read fails (its table missing, say) is left out. The window
// ends at the tools' clock's now.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"
#include "mcp/clock.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "models/content_types.hpp"
#include "services/search/recent_items.hpp"
#include "utils/timezone.hpp"

namespace zoral::mcp {
namespace {

using database::Row;

// Answers one tool call with a merged Markdown feed built from several content types. The handler
// narrows the type table by the client's rights and request, reads each remaining type separately,
// then sorts, cuts and prints the combined list. The row columns "at", "instant", "title" and
// "preview" are read alike for each type, so the search service has to supply them under those
// names.
auto activity_logger() { return log::get("zoral.mcp.tools.activity"); }

constexpr std::int64_t kDefaultDays = 7;
constexpr std::int64_t kMaxDays = 30;
// This limit is used twice: for each type's read and again for the merged list. A single type may
// hold all the newest items, so a smaller share per type could lose some.
constexpr std::int64_t kActivityDefaultLimit = 20;
constexpr std::int64_t kActivityMaxLimit = 50;

namespace types = models::content_types;

// In alphabetical order of type: the order of the counts line.
constexpr std::array<const models::ContentType*, 6> kSources = {&types::digest, &types::event, &types::find,
                                                                &types::note,   &types::read,  &types::task};

struct ActivityItem {
  // A view of the name inside the ContentType, not a copy; the kSources entries outlive the items.
  std::string_view type;
  Row row;
};

// The kinds this call lists: readable, and among `types` when that names any.
std::vector<const models::ContentType*> chosen_sources(const std::vector<std::string>& asked,
                                                       const ConnectionPermissions& rights) {
  std::vector<const models::ContentType*> chosen;
  // Looping over kSources rather than over the request keeps the counts in alphabetical order,
  // ignores unknown names and lists a type asked for twice only once.
  for (const auto* source : kSources) {
    if (!rights.can_read(source->name)) continue;
    if (!asked.empty() && std::find(asked.begin(), asked.end(), source->name) == asked.end()) continue;
    chosen.push_back(source);
  }
  return chosen;
}

// The instant of local now minus `days` (the same wall time that many days ago).
utils::Instant cut_off(std::int64_t days) {
  return utils::to_instant({local_now().local - std::chrono::days(days), std::nullopt});
}

void add_item_lines(std::vector<std::string>& lines, const ActivityItem& item) {
  const Row& row = item.row;
  lines.push_back("### [" + upper_ascii(item.type) + "] " + or_fallback(row.text("title"), "Untitled"));
  lines.push_back("- **ID**: `" + column_text(row, "id") + "`");
  // Keeps the day of a longer timestamp: "2026-03-24T09:15:00" gives "2026-03-24". Shorter text
  // stays whole.
  lines.push_back("- **Date**: " + column_text(row, "at").substr(0, 10));
  const auto add = [&](std::string_view label, std::string_view column) {
    if (const auto value = column_text(row, column); !value.empty()) lines.push_back("- **" + std::string(label) + "**: " + value);
  };
  if (item.type == "read") add("Source", "source_domain");
  if (item.type == "find") add("URL", "url");
  if (item.type == "task") {
    add("Due", "due_date");
    // An empty priority passes this test, but add then drops it.
    if (const auto priority = column_text(row, "priority"); priority != "none") add("Priority", "priority");
    // A NULL completion flag counts as 0 and so prints as Open.
    lines.push_back(row["is_completed"].as_optional_int().value_or(0) != 0 ? "- **Status**: Completed" : "- **Status**: Open");
  }
  if (item.type == "event") {
    add("When", "start_time");
    add("Location", "location");
  }
  add("Preview", "preview");
  lines.emplace_back();
}

std::string handle_get_recent_activity(const Arguments& arguments, ToolContext& context) {
  const std::int64_t days = arguments.limit("days", kDefaultDays, kMaxDays);
  const std::int64_t limit = arguments.limit("limit", kActivityDefaultLimit, kActivityMaxLimit);
  const auto sources = chosen_sources(arguments.text_list("types"), context.permissions);
  // Reached when the client may read none of the types, or when the request names only unknown or
  // unreadable ones. The database has not been touched yet.
  if (sources.empty()) return "No content types available for this query.";

  auto& db = context.db();
  const auto since = cut_off(days);
  std::vector<ActivityItem> items;
  std::vector<std::string> counts;
  for (const auto* source : sources) {
    std::vector<Row> rows;
    // The try block sits inside the loop so that one failing type costs only its own items and its
    // count.
    try {
      rows = services::search::newest_items(db, *source, since, limit);
    } catch (const std::exception& error) {
      activity_logger()->debug("Recent {} activity left out: {}", source->name, error.what());
      continue;
    }
    // Counted before the merged list is cut, so the counts can add up to more than the items
    // printed: 20 notes and 15 tasks with a limit of 20 show 35 in the counts and 20 items.
    if (!rows.empty()) counts.push_back(counted(static_cast<std::int64_t>(rows.size()), source->name));
    for (auto& row : rows) items.push_back({source->name, std::move(row)});
  }
  // The instants are compared as text, so their stored form must sort in time order. Items with
  // equal instants keep the order of kSources, and within one type the order in which they were
  // read.
  std::stable_sort(items.begin(), items.end(),
                   [](const ActivityItem& a, const ActivityItem& b) {
                     return column_text(a.row, "instant") > column_text(b.row, "instant");
                   });
  if (items.size() > static_cast<std::size_t>(limit)) items.resize(static_cast<std::size_t>(limit));

  const std::string window = std::to_string(days) + (days == 1 ? " day" : " days");
  if (items.empty()) return "No activity found in the last " + window + ".";
  std::vector<std::string> lines = {"## Recent Activity (last " + window + ")", "", "**Found**: " + join(counts, ", "), ""};
  for (const auto& item : items) add_item_lines(lines, item);
  lines.insert(lines.end(), {"---", "**Next steps:** Use `get_note`, `get_read`, `get_find`, or `get_tasks` with an ID to get full content."});
  return reply_of(std::move(lines));
}

// The defaults and maxima are written out here and again in the property texts below; change them
// together with the constants above.
constexpr const char* kRecentActivityDescription =
    "Get a chronological feed of recently added items.\n"
    "\n"
    "Shows what the user has been working on or saving, newest first, with counts per content type.\n"
    "\n"
    "**Parameters:**\n"
    "- days: days to look back (default 7, max 30)\n"
    "- types: content types to include (default: all permitted)\n"
    "- limit: max results (default 20, max 50)\n"
    "\n"
    "**Examples:**\n"
    "- get_recent_activity() — everything from the last 7 days\n"
    "- get_recent_activity(days=1) — today\n"
    "- get_recent_activity(days=14, types=[\"note\", \"task\"]) — notes and tasks of the last two weeks\n";

const ToolGroup activity_tools({
    {13,
     tool_descriptor("get_recent_activity", kRecentActivityDescription,
                     {{"days", integer_property("Days to look back (default: 7, max: 30)")},
                      {"types", [] {
                         auto property = text_list_property("Filter by content types (default: all permitted)");
                         // Must name the same types as kSources, or clients are offered a type
                         // that is never read or are not told of one that is.
                         property["items"]["enum"] = {"note", "read", "find", "task", "event", "digest"};
                         return property;
                       }()},
                      {"limit", integer_property("Max results (default: 20, max: 50)")}}),
     handle_get_recent_activity, {"note", "read", "find", "task", "event", "digest"}, std::nullopt,
     services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
