// Multi-dimensional search. The dimension searches pick their items through a small id list (the
// matching folders, the tagged items) rather than testing every row, and lower-case names with
// lower_unicode, the connection's Unicode function. Every outside value is a bound parameter.
#include "services/search/dimensions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "database/connection.hpp"
#include "database/like.hpp"
#include "database/schema_errors.hpp"
#include "log/log.hpp"
#include "services/search/excerpts.hpp"
#include "services/index/fts_query.hpp"
#include "services/search/keyword.hpp"
#include "services/search/scoring.hpp"
#include "services/search/text.hpp"
#include "utils/text.hpp"

namespace zoral::services::search {
namespace {

using database::Row;
using models::search::SearchEntityType;
using models::search::SearchResultItem;

// Finds notes, reads and finds by folder name, tag or source domain and merges those hits with the
// content search. multi_dimensional_search runs the content search first, folds in the folder, tag
// and domain hits through merge_results, then sorts, pages and highlights. The dimension searches
// meet in dimension_rows, which joins a table's fixed SQL pieces with the condition of the
// dimension. Values are appended in the order their question marks appear in the SQL, so text and
// parameters must change together.
auto dimensions_logger() { return log::get("zoral.search"); }

constexpr std::size_t kDimensionsPreviewLength = 200;
// Used when a query names no types. Person and event have no entry in kTables, so the dimension
// searches pass over them.
constexpr std::array<SearchEntityType, 5> kDefaultTypes = {SearchEntityType::note, SearchEntityType::read,
                                                           SearchEntityType::find, SearchEntityType::person,
                                                           SearchEntityType::event};

// The fixed SQL pieces of a type the dimensions search; the content table is aliased c.
struct DimensionTable {
  SearchEntityType type;
  std::string_view plural;
  std::string_view table;
  // id, title, preview, fallback_preview, time, and url/source_domain where held; a note's
  // preview is cut from its excerpt (excerpts.hpp), read by note_rowid
  std::string_view columns;
  // The column the date bounds are compared with.
  std::string_view day;
  // Sorted descending before the limit cuts, so this column decides which matches survive when
  // there are too many.
  std::string_view newest;
};

// dimension_item and preview_source read the columns by these aliases, so a new entry must supply
// id, title, preview, fallback_preview and time under the same names.
constexpr std::array<DimensionTable, 3> kTables = {{
    {SearchEntityType::note, "notes", "notes", "c.id, c.rowid AS note_rowid, c.title, NULL AS preview, NULL AS fallback_preview,"
     " c.timestamp AS time",
     "c.date", "c.timestamp"},
    {SearchEntityType::read, "reads", "reads",
     "c.id, c.title, c.summary AS preview, c.notes AS fallback_preview, c.created_at AS time, c.url, c.source_domain",
     "c.date_added", "c.created_at"},
    {SearchEntityType::find, "finds", "finds",
     "c.id, c.name AS title, c.description AS preview, c.why_interesting AS fallback_preview, c.created_at AS time,"
     " c.url, c.source_domain",
     "c.date_added", "c.created_at"},
}};

// Null for a type without an entry, which callers treat as no hits rather than as an error.
const DimensionTable* table_of(SearchEntityType type) {
  for (const auto& table : kTables)
    if (table.type == type) return &table;
  return nullptr;
}

std::string_view source_name(Dimension dimension) {
  switch (dimension) {
    case Dimension::folder: return "folder";
    case Dimension::tag: return "tag";
    case Dimension::domain: return "domain";
  }
  return "";
}

std::string_view warning_prefix(Dimension dimension) {
  switch (dimension) {
    case Dimension::folder: return "Folder name search failed for ";
    case Dimension::tag: return "Tag search failed for ";
    case Dimension::domain: return "Domain search failed for ";
  }
  return "";
}

// The condition choosing the items of one dimension, with its values appended.
std::string dimension_condition(database::Connection& connection, Dimension dimension, const DimensionTable& table,
                                const DimensionMatch& match, database::Params& params) {
  // A bare parameter right of LIKE makes SQLite re-prepare the statement at every new binding (it
  // may plan an index range from the pattern's prefix); the no-op unary plus keeps one plan, and
  // none of these names is matched through an index anyway.
  const std::string_view compare = match.exact ? "= ?" : "LIKE +?";
  switch (dimension) {
    case Dimension::folder: {
      // The matching folders are read first: content tables have no index on folder_id, so a
      // sub-select would test every item even when no folder matches.
      std::vector<std::string> ids;
      for (const auto& row : connection.query(
               fmt::format("SELECT id FROM folders WHERE lower_unicode(name) {}", compare), {match.pattern}))
        ids.push_back(row["id"].as_text());
      // The constant makes the whole WHERE false, so the statement stays valid and yields no rows.
      // Nothing is appended to params because the text holds no question mark.
      if (ids.empty()) return "0";
      // Each id gets its own mark: two matching folders append two values and ask for two
      // placeholders.
      params.insert(params.end(), ids.begin(), ids.end());
      return fmt::format("c.folder_id IN ({})", database::placeholders(ids.size()));
    }
    case Dimension::domain:
      params.emplace_back(match.pattern);
      return fmt::format("lower_unicode(c.source_domain) {}", compare);
    case Dimension::tag: {
      const std::string type(models::search::to_string(table.type));
      // The type stands before the pattern because the SQL below tests entity_type first.
      params.insert(params.end(), {type, match.pattern});
      std::string ids = fmt::format(
          "SELECT et.entity_id FROM entity_tags AS et JOIN tags AS t ON t.id = et.tag_id"
          " WHERE et.entity_type = ? AND lower_unicode(t.name) {}",
          compare);
      // Until enrichment has made its table, items have no AI tags.
      if (database::has_table(connection, "ai_tags")) {
        // This half brings two marks of its own, so the tag condition then binds type, pattern,
        // type, pattern. An item carrying the tag in both tables still appears once.
        ids += fmt::format(" UNION SELECT entity_id FROM ai_tags WHERE entity_type = ? AND lower_unicode(tag) {}", compare);
        params.insert(params.end(), {type, match.pattern});
      }
      return "c.id IN (" + ids + ")";
    }
  }
  return "0";
}

// Treats an empty text like a null one, so that value_or moves on to the fallback in both cases.
std::optional<std::string> filled(const Row& row, std::string_view column) {
  auto text = row.text(column);
  if (text && text->empty()) return std::nullopt;
  return text;
}

// The text a hit's preview is cut from: a note's excerpt, else the preview or its fallback.
std::string preview_source(const Row& row, std::optional<NoteExcerpts>& note_excerpts) {
  // The reader is present just for notes, the one type whose rows carry note_rowid and whose
  // preview columns are constant NULLs.
  if (note_excerpts) return note_excerpts->of(row["note_rowid"].as_int());
  return filled(row, "preview").value_or(row.text("fallback_preview").value_or(""));
}

SearchResultItem dimension_item(const Row& row, const DimensionTable& table, Dimension dimension,
                                const std::string& preview) {
  auto item = SearchResultItem::make(table.type, row["id"].as_text(), row.text("title"),
                                     first_characters(preview, kDimensionsPreviewLength));
  const auto time = row.text("time");
  // A row without a time keeps an empty timestamp instead of failing the search.
  item.timestamp = time ? models::search::parse_search_time(*time) : std::nullopt;
  item.folder_id = row.text("folder_id");
  item.folder_name = row.text("folder_name");
  // The note entry in kTables selects no url column.
  if (table.type != SearchEntityType::note) item.url = row.text("url");
  // Finds show their domain only when it is what found them.
  if (table.type == SearchEntityType::read || dimension == Dimension::domain)
    item.source_domain = row.text("source_domain");
  item.match_source = std::string(source_name(dimension));
  return item;
}

// Builds and runs one statement for one type. The values follow the text: those of the condition,
// the after bound, the before bound, the limit. Two matching folders with only an after date thus
// bind four values: both ids, the date and the limit. Exceptions pass through to the caller.
std::vector<SearchResultItem> dimension_rows(database::Connection& connection, Dimension dimension,
                                             const DimensionTable& table, const DimensionMatch& match) {
  database::Params params;
  std::string sql = fmt::format(
      "SELECT {}, c.folder_id, f.name AS folder_name FROM {} AS c LEFT JOIN folders AS f ON f.id = c.folder_id"
      " WHERE c.is_deleted = 0 AND ",
      table.columns, table.table);
  sql += dimension_condition(connection, dimension, table, match, params);
  // Both bounds include their own day: after 2024-03-01 and before 2024-03-31 keeps items of
  // either date. An absent bound adds neither text nor value.
  for (const auto& [bound, comparison] : {std::pair{match.after, ">="}, std::pair{match.before, "<="}}) {
    if (!bound) continue;
    sql += fmt::format(" AND {} {} ?", table.day, comparison);
    params.emplace_back(*bound);
  }
  sql += fmt::format(" ORDER BY {} DESC LIMIT ?", table.newest);
  params.emplace_back(match.limit);
  std::vector<SearchResultItem> hits;
  std::optional<NoteExcerpts> note_excerpts;
  // Made once per statement and shared by its rows; for other types it stays empty, which is how
  // preview_source tells them apart.
  if (table.type == SearchEntityType::note) note_excerpts.emplace(connection);
  for (const auto& row : connection.query(sql, params))
    hits.push_back(dimension_item(row, table, dimension, preview_source(row, note_excerpts)));
  return hits;
}

// Runs one dimension over several types, with its hits in the order of the types. A failure is
// caught per type: if reads fail, the notes and finds already or later found are still returned,
// and a warning names the type that is absent.
std::vector<SearchResultItem> search_types(database::Connection& connection, Dimension dimension,
                                           const std::string& text, const std::vector<SearchEntityType>& types,
                                           const std::optional<std::string>& after,
                                           const std::optional<std::string>& before) {
  std::vector<SearchResultItem> hits;
  // Without this, an empty text would become a contains pattern that fits any name.
  if (utils::trim(text).empty()) return hits;
  // The text is lower-cased here because the SQL lower-cases only the stored names. The false
  // selects LIKE instead of equality.
  const DimensionMatch match{database::like_contains_wildcards(utils::lower_text(text)), false, kDimensionHitsPerType, after, before};
  for (const auto type : types) {
    const auto* table = table_of(type);
    if (!table) continue;
    try {
      auto found = dimension_rows(connection, dimension, *table, match);
      hits.insert(hits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
    } catch (const std::exception& error) {
      dimensions_logger()->warn("{}{}: {}", warning_prefix(dimension), table->plural, error.what());
    }
  }
  return hits;
}

// Keeps match_sources free of repeats and in the order the sources were found; an absent source
// adds nothing.
void add_optional_source(SearchResultItem& item, const std::optional<std::string>& source) {
  if (source && std::find(item.match_sources.begin(), item.match_sources.end(), *source) == item.match_sources.end())
    item.match_sources.push_back(*source);
}

using ItemKey = std::pair<SearchEntityType, std::string>;

}  // namespace

// Takes the match as given, unlike the searches by text: the pattern must already be in lower case
// and, unless exact is set, carry its own LIKE wildcards. A database error reaches the caller
// instead of being logged.
std::vector<SearchResultItem> search_dimension(database::Connection& connection, Dimension dimension,
                                               SearchEntityType type, const DimensionMatch& match) {
  const auto* table = table_of(type);
  return table ? dimension_rows(connection, dimension, *table, match) : std::vector<SearchResultItem>{};
}

std::vector<SearchResultItem> search_by_folder_name(database::Connection& connection, const std::string& text,
                                                    SearchEntityType type, const std::optional<std::string>& after,
                                                    const std::optional<std::string>& before) {
  return search_types(connection, Dimension::folder, text, {type}, after, before);
}

std::vector<SearchResultItem> search_by_tags(database::Connection& connection, const std::string& text,
                                             SearchEntityType type, const std::optional<std::string>& after,
                                             const std::optional<std::string>& before) {
  return search_types(connection, Dimension::tag, text, {type}, after, before);
}

std::vector<SearchResultItem> search_by_domain(database::Connection& connection, const std::string& text,
                                               const std::vector<SearchEntityType>& types,
                                               const std::optional<std::string>& after,
                                               const std::optional<std::string>& before) {
  // Notes are dropped because their entry in kTables selects no source_domain, which
  // dimension_item reads for every domain hit. With no read or find among the types, the list
  // stays empty and so does the answer.
  std::vector<SearchEntityType> domain_types;
  for (const auto type : types)
    if (type == SearchEntityType::read || type == SearchEntityType::find) domain_types.push_back(type);
  return search_types(connection, Dimension::domain, text, domain_types, after, before);
}

// Keeps one hit per type and id, in order of first appearance. The first hit keeps its title,
// preview and match_source; a later one from additional contributes just its source name. A note
// found by content and then by folder stays a content hit with match_sources content, folder. A
// repeat inside base is dropped without adding a source.
std::vector<SearchResultItem> merge_results(std::vector<SearchResultItem> base, std::vector<SearchResultItem> additional) {
  std::vector<SearchResultItem> merged;
  std::map<ItemKey, std::size_t> kept;
  for (auto* hits : {&base, &additional}) {
    for (auto& hit : *hits) {
      // The map stores the index the hit is about to take in merged, which holds because a new key
      // is followed at once by the push_back. The key copies the id, so moving the hit afterwards
      // leaves it intact.
      const auto [found, is_new] = kept.try_emplace({hit.type, hit.id}, merged.size());
      if (is_new) {
        add_optional_source(hit, hit.match_source);
        merged.push_back(std::move(hit));
      } else if (hits == &additional) {
        add_optional_source(merged[found->second], hit.match_source);
      }
    }
  }
  return merged;
}

std::vector<SearchResultItem> fuzzy_search_fallback(database::Connection&, const std::string& text) {
  dimensions_logger()->debug("No fuzzy matcher available, fuzzy fallback skipped for '{}'", text);
  return {};
}

// Orders other than date_asc become newest first, since dimension_item sets no score to rank its
// hits by.
models::search::SearchSort applied_order(models::search::SearchSort sort_by) {
  return sort_by == models::search::SearchSort::date_asc ? sort_by : models::search::SearchSort::date_desc;
}

models::search::SearchResponse multi_dimensional_search(database::Connection& connection,
                                                        const models::search::SearchQuery& query,
                                                        const std::optional<std::vector<std::string>>& terms) {
  // A dozen statements or more; in autocommit each would take and drop its own read lock on the
  // WAL index, and after any write in between find its page cache stale.
  const database::ReadTransaction snapshot(connection);
  // An empty list of terms counts as none, so the query's own text is used.
  const bool has_terms = terms && !terms->empty();
  auto content_query = query;
  // The terms become one text for the dimension searches: tax and 2024 look for a folder name
  // containing "tax 2024" as a whole, while the content expression below is built from the
  // separate terms.
  content_query.query = has_terms ? fmt::format("{}", fmt::join(*terms, " ")) : query.query;
  const std::string& text = content_query.query;
  const auto types = query.types.empty() ? std::vector<SearchEntityType>(kDefaultTypes.begin(), kDefaultTypes.end())
                                         : query.types;
  // Several terms are joined by OR, so an item may match on one of them; a single term or the
  // plain query goes through the ordinary builder.
  const std::string expression =
      has_terms && terms->size() > 1 ? index::build_fts5_or_query(*terms) : index::build_fts5_query(text);

  std::vector<SearchResultItem> hits;
  for (const auto type : types) {
    auto found = search_entity_type(connection, type, content_query, expression);
    // Set before merging, because merge_results copies match_source into match_sources.
    for (auto& hit : found) hit.match_source = "content";
    hits.insert(hits.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  const bool blank = utils::trim(text).empty();
  if (!blank) {
    // The hits so far are passed as base, so an item already found by content keeps that hit and
    // gains only the source folder. Swapping the order of these merges would change which preview
    // and match_source win.
    for (const auto type : types) hits = merge_results(std::move(hits), search_by_folder_name(connection, text, type, query.after, query.before));
    for (const auto type : types) hits = merge_results(std::move(hits), search_by_tags(connection, text, type, query.after, query.before));
    hits = merge_results(std::move(hits), search_by_domain(connection, text, types, query.after, query.before));
  }
  // A blank text skips the fallback as it skipped the dimension searches, so it can return content
  // hits only.
  if (hits.empty() && !blank) {
    dimensions_logger()->info("No results from standard search, trying fuzzy fallback for '{}'", text);
    hits = fuzzy_search_fallback(connection, text);
  }
  hits = sort_results(std::move(hits), applied_order(query.sort_by));

  models::search::SearchResponse response;
  response.query = text;
  // Counted before paging, so it covers hits beyond the requested page. Dimension hits were
  // already capped at kDimensionHitsPerType for each type and dimension, so this can be lower than
  // the number of matching rows.
  response.total = static_cast<std::int64_t>(hits.size());
  response.limit = query.limit;
  response.offset = query.offset;
  // Needs the sorted list, since offset and limit count positions in the final order.
  response.results = page_of(std::move(hits), query.offset, query.limit);
  // Runs after paging, so only the hits being returned are highlighted.
  finish_highlights(response.results, text);
  return response;
}

}  // namespace zoral::services::search
