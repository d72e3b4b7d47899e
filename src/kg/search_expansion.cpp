// Entity and similarity expansion of search results. Missing or unreadable graph tables
// (SQLite errors) give empty answers; every outside value is a bound parameter.
#include "kg/search_expansion.hpp"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "database/schema_errors.hpp"
#include "kg/constants.hpp"
#include "kg/live_items.hpp"
#include "utils/text.hpp"

namespace zoral::kg {
namespace {

using database::Params;
using database::placeholders;

// Title columns by content type; the only source of the table and column names below.
std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  // Only a to z are changed, independent of the locale: "note" becomes "NOTE", and the bytes of
  // multi-byte UTF-8 characters pass through untouched.
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return upper;
}

// A REAL column that may have been written as an integer.
double real_value(const database::Value& value) {
  return value.is_int() ? static_cast<double>(value.as_int()) : value.as_double();
}

// `keys` must not be empty, or the VALUES list would be invalid SQL; expand_via_entities() returns
// early in that case. DISTINCT yields an entity once even when several of the top items link to
// it.
std::vector<std::string> entities_of(database::Connection& connection, const std::vector<ContentKey>& keys) {
  Params params;
  const auto sql = fmt::format(
      "SELECT DISTINCT entity_id FROM kg_content_entities WHERE (content_type, content_id) IN ({})",
      content_keys_select(keys, params));
  std::vector<std::string> entities;
  for (const auto& row : connection.query(sql, params)) entities.push_back(row["entity_id"].as_text());
  return entities;
}

struct Candidate {
  ContentKey key;
  std::int64_t shared_count;
};

std::vector<Candidate> sharing_candidates(database::Connection& connection, const std::vector<std::string>& entities,
                                          const std::set<ContentKey>& existing, std::int64_t limit,
                                          std::int64_t min_shared) {
  // The tests of an item (already shown, still live) depend on its key alone, so they are asked
  // once per item after grouping rather than once per link: as a test of each link, the list of
  // shown keys took most of a small expansion's time.
  Params params(entities.begin(), entities.end());
  // The values are bound by position, so they must be appended in the order of the SQL text:
  // entities, min_shared, the shown keys, limit. Three entities and two shown keys make 3 + 1 + 4
  // + 1 = 9 values.
  params.emplace_back(min_shared);
  std::string excluded;
  if (!existing.empty()) excluded = " AND (content_type, content_id) NOT IN (" + content_keys_select(existing, params) + ")";
  params.emplace_back(limit);
  // In `?{}` the question mark is the parameter for min_shared and the braces take the exclusion
  // text, which is empty when nothing is shown yet; it is not a numbered parameter.
  const auto sql = fmt::format(
      "SELECT content_type, content_id, COUNT(DISTINCT entity_id) AS shared FROM kg_content_entities"
      " WHERE entity_id IN ({}) GROUP BY content_type, content_id HAVING shared >= ?{} AND {} ORDER BY shared DESC"
      " LIMIT ?",
      placeholders(entities.size()), excluded, live_item_condition("content_type", "content_id"));
  std::vector<Candidate> candidates;
  for (const auto& row : connection.query(sql, params))
    candidates.push_back({{row["content_type"].as_text(), row["content_id"].as_text()}, row["shared"].as_int()});
  return candidates;
}

// An empty table gives NULL, hence nullopt, which compares equal to a stored nullopt, so that
// state can be cached too. Deleting a row below the highest leaves the signature as it was; the
// cache's age limit covers that.
std::optional<std::int64_t> links_signature(database::Connection& connection) {
  const auto row = connection.query_one("SELECT max(rowid) AS signature FROM kg_content_entities");
  return row ? (*row)["signature"].as_optional_int() : std::nullopt;
}

// A local static is built on first use, and the language makes that first use thread-safe.
KgTablesCheck& process_tables_check() {
  static KgTablesCheck check;
  return check;
}

HubEntityCache& process_hub_cache() {
  static HubEntityCache cache;
  return cache;
}

}  // namespace

bool KgTablesCheck::operator()(database::Connection& connection) {
  runtime::MutexLock lock(mutex_);
  if (!answer_) {
    try {
      // LIMIT 0 reads no rows, yet the statement must still be prepared, which fails if the table
      // is missing. Both queries have to pass before true is stored.
      connection.query("SELECT 1 FROM kg_content_entities LIMIT 0");
      connection.query("SELECT 1 FROM kg_content_similarities LIMIT 0");
      answer_ = true;
    } catch (const std::exception& error) {
      // Only a missing table is remembered; a busy database or any other error is this call's alone.
      if (!database::is_missing_schema_error(error)) return false;
      // This false is kept as firmly as a true: tables created later go unnoticed by this object.
      answer_ = false;
    }
  }
  return *answer_;
}

bool check_kg_tables(database::Connection& connection) { return process_tables_check()(connection); }

std::optional<std::string> shown_title(std::optional<std::string> stored) {
  // Only a title containing '<' is cleaned and trimmed; others pass unchanged. "<b>Plan</b>" gives
  // "Plan", and a title made of nothing but tags ends up empty and so counts as none.
  if (stored && stored->find('<') != std::string::npos) stored = utils::trim(utils::remove_tags(*stored));
  if (!stored || stored->empty()) return std::nullopt;
  return stored;
}

std::optional<std::string> get_title(database::Connection& connection, std::string_view content_type,
                                     const std::string& content_id) {
  return shown_title(live_item_title(connection, content_type, content_id));
}

std::optional<std::string> get_graph_title(database::Connection& connection, std::string_view content_type,
                                           const std::string& content_id) {
  // Tested before the lookup, so a digest costs no query.
  if (!has_graph_title(content_type)) return std::nullopt;
  return get_title(connection, content_type, content_id);
}

LinkCounts count_links(database::Connection& connection) {
  LinkCounts counts;
  // A COUNT without GROUP BY always yields one row, even on an empty table, so the result can be
  // dereferenced directly.
  counts.linked_items = (*connection.query_one(
      "SELECT COUNT(*) AS n FROM (SELECT DISTINCT content_type, content_id FROM kg_content_entities)"))["n"].as_int();
  if (counts.linked_items == 0) return counts;
  // The inner DISTINCT counts an item once per entity, however many link rows join the two. The
  // callback reads columns by position, so it depends on the order of the SELECT list.
  connection.for_each_row(
      "SELECT entity_id, COUNT(*) FROM (SELECT DISTINCT entity_id, content_type, content_id FROM kg_content_entities)"
      " GROUP BY entity_id",
      {}, [&](const database::RowView& row) { counts.items_per_entity.emplace(row.text(0), row.integer(1)); });
  return counts;
}

// With the header's figures of 15 and 0.3: among 100 linked items the share is 30, so 30 items
// fail the strict comparison and 31 make a hub. Among 20 the share is only 6 and the minimum of 15
// decides. Below 15 linked items no entity can be a hub.
bool is_hub_entity(std::int64_t entity_items, std::int64_t linked_items) {
  if (linked_items == 0) return false;
  const double share = static_cast<double>(linked_items) * HUB_ENTITY_THRESHOLD;
  const auto least = std::max<std::int64_t>(HUB_ENTITY_MIN_ABSOLUTE, static_cast<std::int64_t>(std::floor(share)));
  return entity_items >= least && static_cast<double>(entity_items) > share;
}

std::unordered_set<std::string> hub_entity_ids(const LinkCounts& counts) {
  std::unordered_set<std::string> hubs;
  for (const auto& [entity, items] : counts.items_per_entity)
    if (is_hub_entity(items, counts.linked_items)) hubs.insert(entity);
  return hubs;
}

std::unordered_set<std::string> compute_hub_entity_ids(database::Connection& connection) {
  try {
    return hub_entity_ids(count_links(connection));
  } catch (const SQLite::Exception&) {
    // Callers can't tell an unreadable table from one without hubs: both give an empty set.
    return {};
  }
}

HubEntityCache::HubEntityCache(std::chrono::seconds max_age) : max_age_(max_age) {}

std::unordered_set<std::string> HubEntityCache::get(database::Connection& connection, Clock::time_point now) {
  std::optional<std::int64_t> signature;
  try {
    // Read before the hubs are counted: a link added in between moves the highest rowid past the
    // stored signature, so the next call recomputes.
    signature = links_signature(connection);
  } catch (const SQLite::Exception&) {
    return {};
  }
  runtime::MutexLock lock(mutex_);
  const std::string database_file = connection.filename();
  const auto found = entries_.find(database_file);
  // All three must hold: an entry for this file, the same signature and an age strictly below the
  // limit. At five minutes, an entry 4:59 old is served and one exactly 5:00 old is recomputed.
  if (found != entries_.end() && found->second.links_signature == signature && now - found->second.computed_at < max_age_)
    return found->second.hubs;
  Entry entry{signature, now, compute_hub_entity_ids(connection)};
  // Copied first, because the entry is moved into the map on the next line.
  auto hubs = entry.hubs;
  entries_.insert_or_assign(database_file, std::move(entry));
  return hubs;
}

std::unordered_set<std::string> get_hub_entity_ids(database::Connection& connection) {
  return process_hub_cache().get(connection);
}

std::vector<EntityItem> expand_via_entities(database::Connection& connection, const std::vector<ContentKey>& top_keys,
                                            const std::set<ContentKey>& existing, std::int64_t limit,
                                            std::int64_t min_shared, bool exclude_hubs) {
  if (top_keys.empty()) return {};
  std::vector<Candidate> candidates;
  try {
    auto entities = entities_of(connection, top_keys);
    if (exclude_hubs && !entities.empty()) {
      const auto hubs = get_hub_entity_ids(connection);
      // Hubs go before the sharing is counted, so they add nothing to it. If the top items link to
      // A, B and hub C, an item linked to A and B shares 2 and passes a minimum of 2, while one
      // linked to A and C shares 1 and drops out.
      std::erase_if(entities, [&](const std::string& entity) { return hubs.contains(entity); });
    }
    // With no entity left there is nothing to share, and the placeholder list below would have no
    // values.
    if (entities.empty()) return {};
    candidates = sharing_candidates(connection, entities, existing, limit, min_shared);
  } catch (const SQLite::Exception&) {
    return {};
  }
  std::vector<EntityItem> items;
  // The candidates are already cut to the limit and are not refilled: ten candidates with two
  // untitled give eight items, still in order of sharing.
  for (const auto& candidate : candidates)
    if (auto title = get_title(connection, candidate.key.type, candidate.key.id))
      items.push_back({upper_ascii(candidate.key.type), std::move(*title), candidate.key.id, candidate.shared_count});
  return items;
}

std::vector<SimilarItem> expand_via_similarity(database::Connection& connection, const std::vector<ContentKey>& top_keys,
                                               const std::set<ContentKey>& existing, std::int64_t limit,
                                               std::optional<double> min_similarity) {
  if (top_keys.empty()) return {};
  // The caller's threshold wins, then the search surface's own, and 0.35 applies only when neither
  // exists.
  const double least = min_similarity.value_or(similarity_display_threshold("search").value_or(0.35));
  std::set<ContentKey> met;
  std::vector<SimilarItem> items;
  for (const auto& top : top_keys) {
    std::vector<database::Row> rows;
    try {
      // Twice the limit is read because rows may still fall out below as already shown, already
      // met or untitled: a limit of 5 reads up to 10 rows for each top key.
      rows = connection.query("SELECT target_type, target_id, similarity FROM kg_content_similarities"
                              " WHERE source_type = ? AND source_id = ? AND similarity >= ? AND " +
                                  live_item_condition("target_type", "target_id") +
                                  " ORDER BY similarity DESC LIMIT ?",
                              {top.type, top.id, least, 2 * limit});
    } catch (const SQLite::Exception&) {
      // A failing query loses only this top key's rows; the others still contribute.
      continue;
    }
    for (const auto& row : rows) {
      ContentKey target{row["target_type"].as_text(), row["target_id"].as_text()};
      // The target is marked as met before its title is looked up, so an untitled one isn't looked
      // up again for a later top key. Reached first at 0.6 and later at 0.9, a target stays at
      // 0.6.
      if (existing.contains(target) || !met.insert(target).second) continue;
      if (auto title = get_title(connection, target.type, target.id))
        items.push_back({upper_ascii(target.type), std::move(*title), target.id, real_value(row["similarity"])});
    }
  }
  // Needed because each top key's rows were sorted only among themselves. The stable sort leaves
  // equal similarities in the order of the top keys.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.similarity > b.similarity; });
  // Cut only after the sort, so the best across all top keys remain: three keys at a limit of 5
  // can gather 30 items, of which 5 stay.
  if (static_cast<std::int64_t>(items.size()) > limit) items.resize(static_cast<std::size_t>(limit));
  return items;
}

}  // namespace zoral::kg
