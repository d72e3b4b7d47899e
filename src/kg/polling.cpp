// The new-content and enriched-content polls (see polling.hpp). Each source is one range scan
// over an index on its compared-time expression (migration 081 holds the same expressions).
#include "kg/polling.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <tuple>

#include <fmt/format.h>

#include "utils/stored_time.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

struct PollSource {
  std::string_view content_type;
  std::string_view table;
  std::string_view time_column;
  utils::Offsetless time_rule;
  std::string_view conditions;
  // The index on the compared-time expression, named so that no statistics can lead the planner
  // to a flag index and a sort of the whole table instead; empty for a table too small to need one.
  std::string_view index;
};

// In the order ties at one instant are walked; a source's position is its rank in the mark.
constexpr std::array<PollSource, 6> kSources = {{
    {"note", "notes", "updated_at", utils::Offsetless::utc, "is_deleted = 0 AND text IS NOT NULL AND text <> ''",
     "idx_notes_kg_poll"},
    {"read", "reads", "updated_at", utils::Offsetless::utc, "is_deleted = 0 AND content IS NOT NULL",
     "idx_reads_kg_poll"},
    {"find", "finds", "updated_at", utils::Offsetless::utc,
     "is_deleted = 0 AND (content IS NOT NULL OR description IS NOT NULL)", "idx_finds_kg_poll"},
    {"task", "tasks", "updated_at", utils::Offsetless::utc, "is_deleted = 0 AND length(text) > 20",
     "idx_tasks_kg_poll"},
    {"event", "google_calendar_events", "updated_at", utils::Offsetless::utc, "1",
     "idx_google_calendar_events_kg_poll"},
    {"digest", "digests", "delivered_at", utils::Offsetless::local,
     "status IN ('delivered', 'read') AND content IS NOT NULL", ""},
}};

// Rows of the enrichment window per item asked for: enough for items with several tags.
constexpr std::size_t kEnrichmentWindowPerItem = 5;

// `FROM table`, held to `index` when one is named.
std::string from_table(std::string_view table, std::string_view index) {
  return index.empty() ? fmt::format("FROM {}", table) : fmt::format("FROM {} INDEXED BY {}", table, index);
}

int source_rank(std::string_view content_type) {
  for (std::size_t i = 0; i < kSources.size(); ++i)
    if (kSources[i].content_type == content_type) return static_cast<int>(i);
  return -1;
}

// The rows of one source after the mark (time, then rank, then id), oldest first.
std::string source_query(const PollSource& source, int rank) {
  const auto time = utils::stored_instant_sql(source.time_column, source.time_rule);
  return fmt::format(
      "SELECT id, {0} AS compared {1}"
      " WHERE {0} >= ?1 AND ({0} > ?1 OR ?2 < {2} OR (?2 = {2} AND id > ?3)) AND {3}"
      " ORDER BY {0}, id LIMIT ?4",
      time, from_table(source.table, source.index), rank, source.conditions);
}

const std::array<std::string, kSources.size()>& source_queries() {
  static const auto queries = [] {
    std::array<std::string, kSources.size()> built;
    for (std::size_t i = 0; i < kSources.size(); ++i) built[i] = source_query(kSources[i], static_cast<int>(i));
    return built;
  }();
  return queries;
}

std::vector<ContentItem> rows_as_items(const std::vector<database::Row>& rows, std::string_view content_type) {
  std::vector<ContentItem> items;
  for (const auto& row : rows)
    items.push_back({std::string(content_type), row["id"].as_text(), row["compared"].as_text()});
  return items;
}

}  // namespace

std::vector<ContentItem> poll_new_content(Connection& connection, std::size_t limit) {
  const auto mark = get_mark(connection, CONTENT_HWM_KEY);
  const auto mark_rank = mark.time.empty() ? -1 : source_rank(mark.content_type);
  std::vector<ContentItem> items;
  for (std::size_t i = 0; i < kSources.size(); ++i) {
    const auto rows = connection.query(
        source_queries()[i], {mark.time, mark_rank, mark.content_id, static_cast<std::int64_t>(limit)});
    std::ranges::move(rows_as_items(rows, kSources[i].content_type), std::back_inserter(items));
  }
  std::ranges::sort(items, [](const ContentItem& a, const ContentItem& b) {
    return std::tuple(a.updated_at, source_rank(a.content_type), a.content_id) <
           std::tuple(b.updated_at, source_rank(b.content_type), b.content_id);
  });
  if (items.size() > limit) items.resize(limit);
  return items;
}

// True when the content poll would take the item the two columns name (its source's conditions).
std::string pollable_item(std::string_view type_column, std::string_view id_column) {
  std::string cases;
  for (const auto& source : kSources)
    cases += fmt::format(" WHEN '{}' THEN EXISTS (SELECT 1 FROM {} WHERE id = {} AND {})", source.content_type,
                         source.table, id_column, source.conditions);
  return fmt::format("CASE {}{} ELSE 0 END", type_column, cases);
}

// The enrichment rows of one table after the mark, in (time, type, id) order: a range scan of
// its poll index, cut at the window's size. Rows of items the content poll never takes (deleted,
// too short, nothing to extract) are skipped before the cut, so they neither reach the graph nor
// fill the window.
std::string enrichment_rows(std::string_view table, std::string_view index, std::string_view condition) {
  return fmt::format(
      "SELECT * FROM (SELECT entity_type, entity_id, {0} AS compared {4}"
      " WHERE {0} >= ?1 AND ({0} > ?1 OR (entity_type, entity_id) > (?2, ?3)) AND {2} AND {3}"
      " ORDER BY {0}, entity_type, entity_id LIMIT ?5)",
      utils::stored_instant_sql("created_at", utils::Offsetless::utc), table, condition,
      pollable_item(fmt::format("{}.entity_type", table), fmt::format("{}.entity_id", table)),
      from_table(table, index));
}

std::vector<ContentItem> poll_enriched_content(Connection& connection, std::size_t limit) {
  const auto mark = get_mark(connection, ENRICHMENT_HWM_KEY);
  // Items are taken from a window of the oldest rows after the mark, so a poll costs the window,
  // not the whole backlog. An item whose newest row lies beyond the window is found again by it.
  static const auto query = fmt::format(
      "SELECT entity_type, entity_id, max(compared) AS compared FROM ("
      "  SELECT * FROM ({} UNION ALL {}) ORDER BY compared, entity_type, entity_id LIMIT ?5)"
      " GROUP BY entity_type, entity_id ORDER BY compared, entity_type, entity_id LIMIT ?4",
      enrichment_rows("ai_suggestions", "idx_ai_suggestions_kg_poll", "suggestion_type IN ('tags', 'summary')"),
      enrichment_rows("entity_tags", "idx_entity_tags_kg_poll", "1"));
  const auto window = static_cast<std::int64_t>(limit * kEnrichmentWindowPerItem);
  std::vector<ContentItem> items;
  for (const auto& row : connection.query(
           query, {mark.time, mark.content_type, mark.content_id, static_cast<std::int64_t>(limit), window}))
    items.push_back({row["entity_type"].as_text(), row["entity_id"].as_text(), row["compared"].as_text()});
  return items;
}

}  // namespace zoral::kg
