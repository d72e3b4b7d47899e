// Keyword search: one statement per type, built from that type's fixed SQL pieces. The ranked
// rowids are chosen first and the wide columns read only for those rows, so a common word does
// not copy the text of every matching row; a note's text is read only as far as its excerpt
// (excerpts.hpp), so the hit of a large note neither copies nor scans all of it. Every value of
// the query is a bound parameter.
#include "services/search/keyword.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <set>
#include <stdexcept>

#include "database/like.hpp"
#include "database/schema_errors.hpp"
#include "database/transient_errors.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "runtime/thread_annotations.hpp"
#include "services/index/fts_query.hpp"
#include "services/search/excerpts.hpp"
#include "services/search/scoring.hpp"
#include "services/search/text.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

using database::Row;
using index::build_fts5_query;
using models::search::SearchEntityType;
using models::search::SearchResultItem;

auto keyword_logger() { return log::get("zoral.search"); }

constexpr std::size_t kKeywordPreviewLength = 200;
constexpr std::size_t kPersonNotesPreviewLength = 100;

// What every hit of one search shares while its rows become items.
struct HitContext {
  const models::search::SearchQuery& query;
  bool ranked;  // an expression was matched, so rows carry a BM25 rank
  NoteExcerpts& note_excerpts;
  SystemTime now = std::chrono::system_clock::now();
};

// The column's text when it is neither null nor empty.
std::optional<std::string> filled_column(const Row& row, std::string_view column) {
  auto text = row.text(column);
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<utils::DateTime> time_column(const Row& row, std::string_view column) {
  const auto text = row.text(column);
  return text ? models::search::parse_search_time(*text) : std::nullopt;
}

std::optional<double> rank_of(const Row& row) {
  const auto& rank = row["rank"];
  if (rank.is_double()) return rank.as_double();
  if (rank.is_int()) return static_cast<double>(rank.as_int());
  return std::nullopt;
}

// The hybrid score with the "content" match source, and the BM25 relevance of a matched row.
void score(SearchResultItem& item, const Row& row, const HitContext& context,
           const std::optional<utils::DateTime>& time) {
  const auto rank = context.ranked ? rank_of(row) : std::nullopt;
  item.relevance_score = calculate_hybrid_score(rank, time, 1, context.query.recency_weight, context.now);
  if (context.ranked) item.bm25_score = bm25_relevance(rank);
}

void add_folder(SearchResultItem& item, const Row& row) {
  item.folder_id = row.text("folder_id");
  item.folder_name = row.text("folder_name");
  item.ai_summary = filled_column(row, "ai_summary_short");
}

std::optional<std::string> unless_empty(const std::string& preview) {
  if (preview.empty()) return std::nullopt;
  return preview;
}

SearchResultItem note_item(const Row& row, const HitContext& context) {
  std::string text = context.note_excerpts.of(row["note_rowid"].as_int());
  auto item = SearchResultItem::make(SearchEntityType::note, row["id"].as_text(), row.text("title"),
                                     first_characters(text, kKeywordPreviewLength));
  item.highlight = std::move(text);
  item.timestamp = time_column(row, "timestamp");
  add_folder(item, row);
  score(item, row, context, item.timestamp);
  return item;
}

SearchResultItem read_item(const Row& row, const HitContext& context) {
  const std::string preview =
      first_characters(filled_column(row, "summary").value_or(row.text("notes").value_or("")), kKeywordPreviewLength);
  auto item = SearchResultItem::make(SearchEntityType::read, row["id"].as_text(), row.text("title"), preview);
  item.highlight = preview;
  item.timestamp = time_column(row, "created_at");
  add_folder(item, row);
  item.url = row.text("url");
  item.source_domain = row.text("source_domain");
  score(item, row, context, item.timestamp);
  return item;
}

SearchResultItem find_item(const Row& row, const HitContext& context) {
  const std::string preview = first_characters(
      filled_column(row, "description").value_or(row.text("why_interesting").value_or("")), kKeywordPreviewLength);
  auto item = SearchResultItem::make(SearchEntityType::find, row["id"].as_text(), row.text("name"), preview);
  item.highlight = preview;
  item.timestamp = time_column(row, "created_at");
  add_folder(item, row);
  item.url = row.text("url");
  score(item, row, context, item.timestamp);
  return item;
}

std::string person_preview(const Row& row) {
  std::string preview = filled_column(row, "role").value_or("");
  if (const auto company = filled_column(row, "company")) preview += (preview.empty() ? "at " : " at ") + *company;
  if (preview.empty()) preview = first_characters(row.text("notes").value_or(""), kPersonNotesPreviewLength);
  return preview;
}

SearchResultItem person_item(const Row& row, const HitContext&) {
  const std::string name = row.text("name").value_or("");
  auto item = SearchResultItem::make(SearchEntityType::person, row["id"].as_text(), name, person_preview(row));
  item.highlight = name;
  item.timestamp = time_column(row, "created_at");
  return item;
}

SearchResultItem digest_item(const Row& row, const HitContext& context) {
  const std::string preview = first_characters(utils::remove_tags(row.text("content").value_or("")), kKeywordPreviewLength);
  auto item =
      SearchResultItem::make(SearchEntityType::digest, row["id"].as_text(), row.text("headline"), preview);
  item.highlight = unless_empty(preview);
  item.timestamp = time_column(row, "generated_at");
  score(item, row, context, item.timestamp);
  return item;
}

std::string event_preview(const Row& row) {
  if (const auto description = filled_column(row, "description"))
    return first_characters(utils::remove_tags(*description), kKeywordPreviewLength);
  if (const auto location = filled_column(row, "location")) return "Location: " + *location;
  return {};
}

SearchResultItem event_item(const Row& row, const HitContext& context) {
  const std::string preview = event_preview(row);
  auto item = SearchResultItem::make(SearchEntityType::event, row["id"].as_text(), row.text("title"), preview);
  item.highlight = unless_empty(preview);
  const auto start = time_column(row, "start_time");
  const auto end = time_column(row, "end_time");
  if (start && end) {
    item.event_start_time = start;
    item.event_end_time = end;
  }
  item.timestamp = item.event_start_time;
  item.event_status = std::string(event_status(start, end, context.now));
  item.linked_notes_count = row["linked_notes_count"].as_optional_int().value_or(0);
  item.meeting_type = row.text("meeting_type");
  item.calendar_color = row.text("calendar_color");
  score(item, row, context, item.event_start_time);
  return item;
}

// The fixed SQL pieces of one type; the content table is always aliased c.
struct TypeSearch {
  const models::ContentType& type;     // its table, full-text index, date column and folders
  std::string_view bm25_weights = {};  // the index's column weights in index order; none: ranked by name
  std::string_view live;               // when a row can be found at all: a condition on c alone
  std::string_view listed = {};        // further condition when listing without an expression
  std::string newest_order;
  std::string_view columns;  // what the items are built from, read for the chosen rows only (a
                             // note's text through its excerpt: see excerpts.hpp)
  std::string_view column_joins = {};
  std::function<SearchResultItem(const Row&, const HitContext&)> build;
};

constexpr std::string_view kLiveContent = "c.is_deleted = 0 AND coalesce(c.source, 'manual') <> 'onboarding_preview'";
constexpr std::string_view kFolderJoin = "LEFT JOIN folders AS f ON f.id = c.folder_id";

const TypeSearch& type_search(SearchEntityType type) {
  namespace types = models::content_types;
  static const std::array<TypeSearch, 6> searches = {{
      {.type = types::note,
       .bm25_weights = "1.0, 0.75, 0.5",
       .live = kLiveContent,
       .newest_order = utils::stored_instant_sql("c.timestamp", utils::Offsetless::local) + " DESC",
       .columns = "c.id, c.rowid AS note_rowid, c.title, c.timestamp, c.folder_id, f.name AS folder_name,"
                  " c.ai_summary_short",
       .column_joins = kFolderJoin,
       .build = note_item},
      {.type = types::read,
       .bm25_weights = "1.0, 0.75, 0.5",
       .live = kLiveContent,
       .newest_order = "c.created_at DESC",
       .columns = "c.id, c.title, c.summary, c.notes, c.created_at, c.folder_id, f.name AS folder_name, c.url,"
                  " c.source_domain, c.ai_summary_short",
       .column_joins = kFolderJoin,
       .build = read_item},
      {.type = types::find,
       .bm25_weights = "1.0, 0.75, 0.5, 1.0",
       .live = kLiveContent,
       .newest_order = "c.created_at DESC",
       .columns = "c.id, c.name, c.description, c.why_interesting, c.created_at, c.folder_id, f.name AS folder_name,"
                  " c.url, c.ai_summary_short",
       .column_joins = kFolderJoin,
       .build = find_item},
      {.type = types::person,
       .live = "c.is_deleted = 0",
       .newest_order = "c.name",
       .columns = "c.id, c.name, c.role, c.company, c.notes, c.created_at",
       .build = person_item},
      {.type = types::event,
       .bm25_weights = "1.0, 0.5, 0.25, 0.25, 1.0",
       .live = "c.status <> 'cancelled' AND EXISTS (SELECT 1 FROM google_calendars AS cal JOIN google_connections AS gc"
               " ON gc.id = cal.connection_id WHERE cal.id = c.calendar_id AND cal.connection_id = c.connection_id"
               " AND cal.sync_enabled = 1)",
       .newest_order = "c.start_time DESC",
       .columns = "c.id, c.title, c.description, c.location, c.start_time, c.end_time, c.meeting_type,"
                  " (SELECT color FROM google_calendars WHERE id = c.calendar_id AND connection_id = c.connection_id)"
                  " AS calendar_color,"
                  " (SELECT COUNT(*) FROM notes AS n WHERE n.linked_event_id = c.id AND n.is_deleted = 0)"
                  " AS linked_notes_count",
       .build = event_item},
      {.type = types::digest,
       .bm25_weights = "1.0, 0.5, 0.25",
       .live = "c.status <> 'scheduled'",
       .listed = "c.content IS NOT NULL",
       .newest_order = "c.generated_at DESC",
       .columns = "c.id, c.headline, c.content, c.generated_at",
       .build = digest_item},
  }};
  return searches[static_cast<std::size_t>(type)];
}

// Matches are ranked by BM25; otherwise by name, with an expression too.
bool ranked_by_bm25(const TypeSearch& search) { return !search.bm25_weights.empty(); }

// The rank of a matched row.
std::string bm25_sql(const TypeSearch& search) {
  if (!ranked_by_bm25(search)) return "NULL";
  return fmt::format("bm25({}, {})", search.type.fts_index, search.bm25_weights);
}

// Whether the query's folder ids and dates can restrict this type's rows.
bool has_folders(const TypeSearch& search) { return search.type.in_folders; }
bool has_day(const TypeSearch& search) { return !search.type.date_column.empty(); }

// The day that after/before compare with.
std::string day_sql(const models::ContentType& type) {
  const std::string column = fmt::format("c.{}", type.date_column);
  return type.date_is_day ? column : fmt::format("substr({}, 1, 10)", column);
}

bool type_search_has_filters(const TypeSearch& search, const models::search::SearchQuery& query) {
  return (has_folders(search) && !query.folder_ids.empty()) || (has_day(search) && (query.after || query.before));
}

// The filter conditions of the query that this type honours, with their values.
std::string filter_sql(const TypeSearch& search, const models::search::SearchQuery& query, database::Params& params) {
  std::string sql;
  if (has_folders(search) && !query.folder_ids.empty()) {
    sql += fmt::format(" AND c.folder_id IN ({})", database::placeholders(query.folder_ids.size()));
    params.insert(params.end(), query.folder_ids.begin(), query.folder_ids.end());
  }
  if (has_day(search)) {
    const std::string day = day_sql(search.type);
    for (const auto& [bound, comparison] : {std::pair{query.after, ">="}, std::pair{query.before, "<="}}) {
      if (!bound) continue;
      sql += fmt::format(" AND {} {} ?", day, comparison);
      params.emplace_back(*bound);
    }
  }
  return sql;
}

// Whether the type can apply every filter of the query that restricts its rows: a type without
// folders has no hit inside the folders asked for, and a type without dates has no hit in a date
// range unless words find it. Such a type is left out rather than answered unfiltered.
bool honours_filters(const TypeSearch& search, const models::search::SearchQuery& query,
                     const std::string& expression) {
  if (!query.folder_ids.empty() && !has_folders(search)) return false;
  return !(query.after || query.before) || has_day(search) || !expression.empty();
}

// Filters the rows first, then orders the survivors and reads the columns of the first ones.
std::string filtered_sql(const TypeSearch& search, const models::search::SearchQuery& query,
                         const std::string& expression, database::Params& params) {
  const bool ranked = !expression.empty();
  std::string source, conditions;
  if (ranked) {
    source = fmt::format("{0} JOIN {1} AS c ON c.rowid = {0}.rowid", search.type.fts_index, search.type.table);
    conditions = fmt::format("{} MATCH ? AND ", search.type.fts_index);
    params.emplace_back(expression);
  } else {
    source = fmt::format("{} AS c", search.type.table);
  }
  conditions += search.live;
  if (!ranked && !search.listed.empty()) conditions += fmt::format(" AND {}", search.listed);
  conditions += filter_sql(search, query, params);
  const bool by_rank = ranked && ranked_by_bm25(search);
  const std::string order = by_rank ? "rank" : ranked ? "c.name" : search.newest_order;
  params.emplace_back(kHitsPerType);
  return fmt::format(
      "SELECT {cols}, hits.rank AS rank FROM ("
      "SELECT c.rowid AS hit_rowid, {rank} AS rank FROM {source} WHERE {conditions} ORDER BY {order} LIMIT ?"
      ") AS hits JOIN {table} AS c ON c.rowid = hits.hit_rowid {column_joins} ORDER BY {outer_order}",
      fmt::arg("cols", search.columns), fmt::arg("rank", ranked ? bm25_sql(search) : "NULL"), fmt::arg("source", source),
      fmt::arg("conditions", conditions), fmt::arg("order", order), fmt::arg("table", search.type.table),
      fmt::arg("column_joins", search.column_joins), fmt::arg("outer_order", by_rank ? "hits.rank" : order));
}

// Rows of the index that fail the live condition are few (sample content, drift the count check
// has not repaired yet), so the best kProbedRanks of the index alone nearly always hold the best
// kHitsPerType live rows; ranking the index alone avoids reading a content row per match.
constexpr std::int64_t kProbedRanks = kHitsPerType + 20;

// Every probed rank, in order, with whether its content row is live.
std::string probe_sql(const TypeSearch& search, const std::string& expression, database::Params& params) {
  params.emplace_back(expression);
  params.emplace_back(kProbedRanks);
  return fmt::format(
      "SELECT {cols}, hits.rank AS rank, coalesce({live}, 0) AS is_live FROM ("
      "SELECT rowid AS hit_rowid, {bm25} AS rank FROM {index} WHERE {index} MATCH ? ORDER BY rank LIMIT ?"
      ") AS hits LEFT JOIN {table} AS c ON c.rowid = hits.hit_rowid {column_joins} ORDER BY hits.rank",
      fmt::arg("cols", search.columns), fmt::arg("live", search.live), fmt::arg("bm25", bm25_sql(search)),
      fmt::arg("index", search.type.fts_index), fmt::arg("table", search.type.table), fmt::arg("column_joins", search.column_joins));
}

// The live probed rows when they are the answer: when they fill the type's hits, or when the
// index had no further ranks to give. Otherwise nothing, and only the filtered statement knows.
std::optional<std::vector<Row>> probed_hits(std::vector<Row> probed) {
  const bool exhausted = static_cast<std::int64_t>(probed.size()) < kProbedRanks;
  std::vector<Row> live;
  for (auto& row : probed) {
    if (static_cast<std::int64_t>(live.size()) == kHitsPerType) break;
    if (row["is_live"].as_int() != 0) live.push_back(std::move(row));
  }
  if (static_cast<std::int64_t>(live.size()) < kHitsPerType && !exhausted) return std::nullopt;
  return live;
}

std::vector<Row> type_rows(database::Connection& connection, const TypeSearch& search,
                           const models::search::SearchQuery& query, const std::string& expression) {
  database::Params params;
  if (!expression.empty() && ranked_by_bm25(search) && !type_search_has_filters(search, query)) {
    if (auto hits = probed_hits(connection.query(probe_sql(search, expression, params), params))) return *hits;
    params.clear();
  }
  return connection.query(filtered_sql(search, query, expression, params), params);
}

std::string type_label(SearchEntityType type) {
  std::string label(models::search::to_string(type));
  label[0] = static_cast<char>(label[0] - 'a' + 'A');
  return label;
}

// A type whose tables this database does not have yet fails every search the same way, so
// each such failure is said once per process; every other failure each time.
void warn_search_failed(SearchEntityType type, const std::exception& error) {
  if (database::is_missing_schema_error(error)) {
    static runtime::Mutex mutex;
    // Bounded by the tables and columns a schema can lack.
    static std::set<std::string> warned ZORAL_GUARDED_BY(mutex);
    const runtime::MutexLock lock(mutex);
    if (!warned.insert(type_label(type) + error.what()).second) return;
  }
  keyword_logger()->warn("{} search failed: {}", type_label(type), error.what());
}

// The hits of one type with their highlights still to finish; no hits when the type's statement
// fails (a malformed expression, a table not there yet). Any other failure (a damaged store,
// memory, I/O) reaches the caller: an empty type would tell the user that nothing matched.
std::vector<SearchResultItem> unfinished_hits(database::Connection& connection, SearchEntityType type,
                                              const HitContext& context, const std::string& expression) {
  const TypeSearch& search = type_search(type);
  if (!honours_filters(search, context.query, expression)) return {};
  try {
    std::vector<SearchResultItem> items;
    for (const auto& row : type_rows(connection, search, context.query, expression))
      items.push_back(search.build(row, context));
    return items;
  } catch (const std::exception& error) {
    warn_search_failed(type, error);
    if (!database::is_statement_error(error)) throw;
    return {};
  }
}

// The types whose titles are suggested, in the order they are read.
constexpr std::array<const models::ContentType*, 4> kSuggestionTypes = {
    &models::content_types::note, &models::content_types::read, &models::content_types::find,
    &models::content_types::person};

}  // namespace

std::vector<SearchResultItem> search_entity_type(database::Connection& connection, SearchEntityType type,
                                                 const models::search::SearchQuery& query,
                                                 const std::string& expression) {
  NoteExcerpts note_excerpts(connection);
  return unfinished_hits(connection, type, HitContext{query, !expression.empty(), note_excerpts}, expression);
}

void finish_highlights(std::vector<SearchResultItem>& items, std::string_view query_text) {
  if (items.empty()) return;  // compiling the highlighter's pattern costs more than a small search
  Highlighter highlighter(query_text);
  for (auto& item : items)
    if (item.highlight) item.highlight = highlighter.apply(*item.highlight);
}

std::vector<SearchResultItem> page_of(std::vector<SearchResultItem> hits, std::int64_t offset, std::int64_t limit) {
  const auto total = static_cast<std::int64_t>(hits.size());
  const auto first = std::clamp<std::int64_t>(offset, 0, total);
  const auto last = first + std::clamp<std::int64_t>(limit, 0, total - first);
  return {std::make_move_iterator(hits.begin() + first), std::make_move_iterator(hits.begin() + last)};
}

models::search::SearchResponse search(database::Connection& connection, const models::search::SearchQuery& query) {
  const std::string expression = build_fts5_query(query.query);
  NoteExcerpts note_excerpts(connection);
  const HitContext context{query, !expression.empty(), note_excerpts};
  const auto& types = query.types.empty() ? std::vector<SearchEntityType>(models::search::kSearchEntityTypes.begin(),
                                                                          models::search::kSearchEntityTypes.end())
                                          : query.types;
  std::vector<SearchResultItem> hits;
  for (const auto type : types) {
    auto found = unfinished_hits(connection, type, context, expression);
    hits.insert(hits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  hits = sort_results(std::move(hits), query.sort_by);
  models::search::SearchResponse response;
  response.query = query.query;
  response.total = static_cast<std::int64_t>(hits.size());
  response.limit = query.limit;
  response.offset = query.offset;
  response.results = page_of(std::move(hits), query.offset, query.limit);
  finish_highlights(response.results, query.query);
  return response;
}

std::vector<std::string> search_suggestions(database::Connection& connection, const std::string& text,
                                            std::int64_t limit) {
  std::vector<std::string> values;
  const std::string pattern = database::like_contains_wildcards(text);
  for (const models::ContentType* type : kSuggestionTypes) {
    const auto sql = fmt::format("SELECT DISTINCT {1} AS value FROM {0} WHERE is_deleted = 0 AND {1} LIKE ? LIMIT ?",
                                 type->table, type->title_column);
    for (const auto& row : connection.query(sql, {pattern, limit}))
      if (auto value = row["value"].as_optional_text(); value && !value->empty()) values.push_back(std::move(*value));
  }
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  const std::string prefix = utils::lower_text(text);
  std::vector<std::pair<std::pair<bool, std::string>, std::string>> keyed;
  for (auto& value : values) {
    std::string lowered = utils::lower_text(value);
    const bool starts = lowered.starts_with(prefix);
    keyed.push_back({{!starts, std::move(lowered)}, std::move(value)});
  }
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> suggestions;
  for (auto& entry : keyed) {
    if (static_cast<std::int64_t>(suggestions.size()) >= limit) break;
    suggestions.push_back(std::move(entry.second));
  }
  return suggestions;
}

}  // namespace zoral::services::search
