// The `get_recent_activity` tool: what the user added lately across digests, events, finds,
// notes, reads and tasks, newest first with per-type counts. One query per type; a type whose
// query fails (its table missing, say) is left out. The window ends at the tools' clock's now.
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "mcp/clock.hpp"
#include "mcp/registry.hpp"
#include "mcp/reply_text.hpp"
#include "utils/stored_time.hpp"

namespace zoral::mcp {
namespace {

using database::Row;

auto activity_logger() { return log::get("zoral.mcp.tools.activity"); }

constexpr std::int64_t kDefaultDays = 7;
constexpr std::int64_t kMaxDays = 30;
constexpr std::int64_t kActivityDefaultLimit = 20;
constexpr std::int64_t kActivityMaxLimit = 50;

// Each query names its time column `at`, that time read as an instant `instant` (the stored-time
// rule of its column, so that the window and the order hold whatever form and zone a row was
// written in) and its title `title`; the preview is at most 200 code points of its column, cut
// in SQL so long texts are never copied out whole. Every time column has an index (live rows
// only where the query asks for them) that the written bounds of source_query use.
struct ActivitySource {
  std::string_view type;
  std::string_view time_column;
  utils::Offsetless rule;
  std::string_view sql;  // {at}: the time column; {instant}: its instant; ends at a WHERE or AND
};

// In alphabetical order of type: the order of the counts line.
constexpr std::array<ActivitySource, 6> kSources = {{
    {"digest", "generated_at", utils::Offsetless::utc,
     "SELECT id, {at} AS at, {instant} AS instant, headline AS title, substr(content, 1, 200) AS preview FROM digests"
     " WHERE"},
    {"event", "start_time", utils::Offsetless::calendar,
     "SELECT id, {at} AS at, {instant} AS instant, title, start_time, end_time, location FROM google_calendar_events"
     " WHERE"},
    {"find", "created_at", utils::Offsetless::local,
     "SELECT id, {at} AS at, {instant} AS instant, name AS title, url, substr(description, 1, 200) AS preview"
     " FROM finds WHERE is_deleted = 0 AND"},
    {"note", "created_at", utils::Offsetless::local,
     "SELECT id, {at} AS at, {instant} AS instant, title, date, substr(summary, 1, 200) AS preview FROM notes"
     " WHERE is_deleted = 0 AND"},
    {"read", "created_at", utils::Offsetless::local,
     "SELECT id, {at} AS at, {instant} AS instant, title, source_domain, substr(summary, 1, 200) AS preview"
     " FROM reads WHERE is_deleted = 0 AND"},
    {"task", "created_at", utils::Offsetless::utc,
     "SELECT id, {at} AS at, {instant} AS instant, text AS title, due_date, priority, is_completed,"
     " substr(description, 1, 200) AS preview FROM tasks WHERE is_deleted = 0 AND is_current = 1 AND"},
}};

// The order a source's rows are read in: by the text of the time column (its index's order) or
// by the instant it names.
enum class ReadOrder { text, instant };

// The source's rows whose time column's text lies at or above a bound (parameter 1) and whose
// instant lies at or after the window's start (2), at most a limit (3) in the read order.
std::string source_query(const ActivitySource& source, ReadOrder order) {
  const std::string instant = utils::stored_instant_sql(source.time_column, source.rule);
  return fmt::format("{} {} >= ? AND {} >= ? ORDER BY {} DESC LIMIT ?",
                     fmt::format(fmt::runtime(source.sql), fmt::arg("at", source.time_column), fmt::arg("instant", instant)),
                     source.time_column, instant, order == ReadOrder::text ? source.time_column : "instant");
}

// The source's newest rows of the window by instant, at most `limit`. Texts and instants sort
// alike up to the offsets, so the newest `limit` rows by text (read through the index) bound
// where the newest by instant can start: at the written floor of the oldest instant among them.
// Only the rows from there on are then read by instant.
std::vector<Row> newest_rows(database::Connection& db, const ActivitySource& source, utils::Instant since,
                             std::int64_t limit) {
  const std::string since_text = utils::instant_sql_text(since);
  std::string floor = utils::written_floor(since);
  const auto by_text = db.query(source_query(source, ReadOrder::text), {floor, since_text, limit});
  if (!by_text.empty() && static_cast<std::int64_t>(by_text.size()) == limit) {
    std::string oldest = column_text(by_text.front(), "instant");
    for (const auto& row : by_text) oldest = std::min(oldest, column_text(row, "instant"));
    floor = std::max(floor, utils::written_floor(*utils::stored_instant(oldest, utils::Offsetless::utc)));
  }
  return db.query(source_query(source, ReadOrder::instant), {floor, since_text, limit});
}

struct ActivityItem {
  std::string_view type;
  Row row;
};

// The kinds this call lists: readable, and among `types` when that names any.
std::vector<const ActivitySource*> chosen_sources(const std::vector<std::string>& types, const ConnectionPermissions& rights) {
  std::vector<const ActivitySource*> chosen;
  for (const auto& source : kSources) {
    if (!rights.can_read(source.type)) continue;
    if (!types.empty() && std::find(types.begin(), types.end(), source.type) == types.end()) continue;
    chosen.push_back(&source);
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
  lines.push_back("- **Date**: " + column_text(row, "at").substr(0, 10));
  const auto add = [&](std::string_view label, std::string_view column) {
    if (const auto value = column_text(row, column); !value.empty()) lines.push_back("- **" + std::string(label) + "**: " + value);
  };
  if (item.type == "read") add("Source", "source_domain");
  if (item.type == "find") add("URL", "url");
  if (item.type == "task") {
    add("Due", "due_date");
    if (const auto priority = column_text(row, "priority"); priority != "none") add("Priority", "priority");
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
  if (sources.empty()) return "No content types available for this query.";

  auto& db = context.db();
  const auto since = cut_off(days);
  std::vector<ActivityItem> items;
  std::vector<std::string> counts;
  for (const auto* source : sources) {
    std::vector<Row> rows;
    try {
      rows = newest_rows(db, *source, since, limit);
    } catch (const std::exception& error) {
      activity_logger()->debug("Recent {} activity left out: {}", source->type, error.what());
      continue;
    }
    if (!rows.empty()) counts.push_back(counted(static_cast<std::int64_t>(rows.size()), source->type));
    for (auto& row : rows) items.push_back({source->type, std::move(row)});
  }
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
                         property["items"]["enum"] = {"note", "read", "find", "task", "event", "digest"};
                         return property;
                       }()},
                      {"limit", integer_property("Max results (default: 20, max: 50)")}}),
     handle_get_recent_activity, {"note", "read", "find", "task", "event", "digest"}, std::nullopt,
     services::mcp::Counter::total_reads},
});

}  // namespace
}  // namespace zoral::mcp
