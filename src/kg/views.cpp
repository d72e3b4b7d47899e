// The knowledge-graph routes' read views (see views.hpp). Every outside value is a bound parameter.
#include "kg/views.hpp"

#include <algorithm>
#include <cmath>

#include "kg/live_items.hpp"
#include "kg/search_expansion.hpp"
#include "kg/state.hpp"
#include "models/base.hpp"
#include "models/stored_row.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
using nlohmann::ordered_json;

// Pairs whose strength falls below this are not shown as connected.
constexpr double kMinConnectionStrength = 0.1;
// Bound to the rank limit of kSharedEntitiesSql, so it also caps the numerator of a pair's
// strength. With 5 as the most that can be shared, a pair whose smaller thread has 50 entities can
// just reach 5 / 50 = 0.1, and one with 51 or more never does. Changing this number therefore
// changes which pairs count as connected, not only how many names are listed.
constexpr std::int64_t kSharedEntitiesPerPair = 5;

// The statement must name its result n and return a row whatever the table holds, because the row
// is dereferenced unchecked. A count(*) without GROUP BY does so, giving 0 for an empty table.
std::int64_t count_of(Connection& connection, std::string_view sql) {
  return (*connection.query_one(sql))["n"].as_int();
}

// The `title` column of a query over linked items (content_type, content_id), which holds the item's
// stored title: the title is read in the same statement as the links instead of once per item.
std::string stored_title_column() { return item_title_sql("content_type", "content_id") + " AS title"; }

// The rows as JSON, each item's `title` (selected by stored_title_column) as the graph shows it.
ordered_json titled_items(const std::vector<database::Row>& rows) {
  // Starts as an explicit array so that no rows come out as [] and not as null.
  ordered_json items = ordered_json::array();
  for (const auto& row : rows) {
    auto item = models::StoredRow{row}.to_json();
    const auto& type = row["content_type"].as_text();
    // Overwrites the raw stored title under the same key. An item of a type without a graph title
    // gets null here, whatever the title column held.
    item["title"] = models::optional_json(has_graph_title(type) ? shown_title(row.text("title")) : std::nullopt);
    items.push_back(std::move(item));
  }
  return items;
}

// One row per (earlier thread, later thread, shared entity), at most 5 entities a pair, most
// mentioned first; pairs in the threads' stored order. One query for every pair, starting from
// the entities held by more than one thread.
constexpr const char* kSharedEntitiesSql =
    "SELECT source_id, target_id, smaller, name, type FROM ("
    " SELECT ta.rowid AS source_ord, tb.rowid AS target_ord, ta.id AS source_id, tb.id AS target_id,"
    "   min(ta.entity_count, tb.entity_count) AS smaller, e.name AS name, e.entity_type AS type,"
    "   row_number() OVER (PARTITION BY ta.rowid, tb.rowid ORDER BY e.mention_count DESC, e.rowid) AS rank"
    " FROM (SELECT entity_id FROM kg_thread_entities GROUP BY entity_id HAVING count(*) > 1) AS shared"
    " JOIN kg_thread_entities a ON a.entity_id = shared.entity_id"
    " JOIN kg_threads ta ON ta.id = a.thread_id"
    " JOIN kg_thread_entities b ON b.entity_id = a.entity_id AND b.thread_id != a.thread_id"
    " JOIN kg_threads tb ON tb.id = b.thread_id AND tb.rowid > ta.rowid"
    " JOIN kg_entities e ON e.id = a.entity_id"
    " WHERE ta.status IN ('active', 'dormant') AND tb.status IN ('active', 'dormant'))"
    " WHERE rank <= ? ORDER BY source_ord, target_ord, rank";

// The pair being gathered while the rows of kSharedEntitiesSql stream by. Empty ids and an empty
// shared array are the state before the first row.
struct ThreadPair {
  std::string source_id, target_id;
  // The lower of the two threads' stored entity_count values, the divisor of the strength.
  std::int64_t smaller = 0;
  ordered_json shared = ordered_json::array();
};

// Strength is the number of listed shared entities over the smaller thread's entity count: 2
// shared with counts 8 and 30 give 2 / 8 = 0.25. A stored count of 0 is taken as 1, so the
// division is always defined.
void append_if_strong(ordered_json& connections, const ThreadPair& pair) {
  const double strength =
      static_cast<double>(pair.shared.size()) / static_cast<double>(std::max<std::int64_t>(1, pair.smaller));
  // The empty test discards the placeholder pair that get_thread_connections holds before its
  // first row. The threshold is applied to the unrounded value: 5 / 52 = 0.096 is dropped although
  // it would be shown as 0.1.
  if (pair.shared.empty() || strength < kMinConnectionStrength) return;
  connections.push_back({{"source_id", pair.source_id},
                         {"target_id", pair.target_id},
                         {"shared_entities", pair.shared},
                         {"strength", std::round(strength * 100) / 100}});
}

// An edge may hold the entity at either end, so the CASE picks the opposite one. The limit applies
// before the join, so lost entities are not replaced by weaker edges and the list can hold fewer
// than 10.
ordered_json cooccurring_entities(Connection& connection, const std::string& entity_id) {
  // The 10 strongest edges first; an edge whose other end is gone then drops out.
  return models::stored_rows_json(connection.query(
      "SELECT e.id AS entity_id, e.name AS name, e.entity_type AS entity_type, r.evidence_count AS evidence_count"
      " FROM (SELECT CASE WHEN source_entity_id = ?1 THEN target_entity_id ELSE source_entity_id END AS other,"
      "   evidence_count FROM kg_entity_relationships"
      "   WHERE (source_entity_id = ?1 OR target_entity_id = ?1) AND relationship_type = 'co_occurs'"
      "   ORDER BY evidence_count DESC LIMIT 10) AS r"
      " JOIN kg_entities e ON e.id = r.other ORDER BY r.evidence_count DESC",
      {entity_id}));
}

std::optional<ordered_json> person_profile(Connection& connection, const std::string& person_id) {
  // The email is the primary one if there is one, otherwise the earliest stored, and null when the
  // person has no email contact. A person marked deleted matches no row.
  const auto person = connection.query_one(
      "SELECT id, name, role, company, (SELECT contact_value FROM people_contacts"
      "   WHERE person_id = people.id AND contact_type = 'email' ORDER BY is_primary DESC, rowid LIMIT 1) AS email"
      " FROM people WHERE id = ? AND is_deleted = 0",
      {person_id});
  if (!person) return std::nullopt;
  return models::StoredRow{*person}.to_json();
}

}  // namespace

ordered_json budget_today_json(Connection& connection) {
  const auto usage = get_today_usage(connection);
  return {{"tokens_used", usage.tokens_used},
          {"tokens_budget", usage.tokens_budget},
          {"calls_count", usage.calls_count},
          {"remaining", usage.remaining}};
}

ordered_json get_status(Connection& connection) {
  // An item can have several chunks, each its own row in kg_embeddings, so embedded_items counts
  // distinct (type, id) pairs: one item in 4 chunks adds 1. The thread count takes in active
  // threads only, while the connections view also covers dormant ones.
  ordered_json status = {{"activated", is_kg_activated(connection)},
                         {"entity_count", count_of(connection, "SELECT count(*) AS n FROM kg_entities")},
                         {"thread_count", count_of(connection, "SELECT count(*) AS n FROM kg_threads WHERE status = 'active'")},
                         {"embedded_items", count_of(connection,
                                                     "SELECT count(*) AS n FROM (SELECT DISTINCT content_type, content_id"
                                                     " FROM kg_embeddings)")}};
  for (const auto key : {"content_hwm", "enrichment_hwm", "leiden_last_run", "onboarding_dismissed"})
    status[key] = state_value(connection, key);
  status["budget_today"] = budget_today_json(connection);
  return status;
}

std::vector<models::StoredRow> list_threads(Connection& connection, const std::string& status, std::int64_t limit) {
  // SQLite sorts NULL lowest, so threads without a last activity come at the end of this
  // descending order. A negative limit would mean no limit.
  return models::stored_rows(connection.query(
      "SELECT id, name, description, status, intensity_score, first_activity_at, last_activity_at, content_count,"
      " entity_count, created_at FROM kg_threads WHERE status = ? ORDER BY last_activity_at DESC LIMIT ?",
      {status, limit}));
}

// Groups the rows in one pass, without holding the whole result. This depends on the query's ORDER
// BY keeping a pair's rows adjacent; otherwise one pair would be emitted in several pieces. Rows
// (A, B, x), (A, B, y), (A, C, x) give A-B with two entities, then A-C with one.
ordered_json get_thread_connections(Connection& connection) {
  ordered_json connections = ordered_json::array();
  ThreadPair pair;
  connection.for_each_row(kSharedEntitiesSql, {kSharedEntitiesPerPair}, [&](const database::RowView& row) {
    if (row.text(0) != pair.source_id || row.text(1) != pair.target_id) {
      // The finished pair has to be emitted before the next line overwrites it.
      append_if_strong(connections, pair);
      // Leaves shared out of the braces, so it returns to its default empty array and no entity
      // carries over from the previous pair.
      pair = {std::string(row.text(0)), std::string(row.text(1)), row.integer(2)};
    }
    pair.shared.push_back({{"name", row.text(3)}, {"type", row.text(4)}});
  });
  // No later row follows the last pair to push it out, so it is emitted here. When the query gave
  // no rows, this is still the placeholder and nothing is added.
  append_if_strong(connections, pair);
  return {{"connections", std::move(connections)}};
}

std::optional<ordered_json> get_thread_detail(Connection& connection, const std::string& thread_id) {
  const auto thread = connection.query_one(
      "SELECT id, name, description, status, intensity_score, first_activity_at, last_activity_at, content_count,"
      " entity_count, parent_thread_id, previous_names_json, created_at FROM kg_threads WHERE id = ?",
      {thread_id});
  if (!thread) return std::nullopt;
  auto detail = models::StoredRow{*thread}.to_json();
  // Built once, on the first call. Only fixed column names are joined into the text; the thread id
  // stays a bound parameter. Items that fail the live condition are left out, so the list can be
  // shorter than the thread's links.
  static const std::string content_sql =
      "SELECT content_type, content_id, " + stored_title_column() +
      ", relevance_score, content_date FROM kg_thread_content WHERE thread_id = ? AND " +
      live_item_condition("content_type", "content_id") + " ORDER BY content_date DESC";
  detail["content"] = titled_items(connection.query(content_sql, {thread_id}));
  detail["entities"] = models::stored_rows_json(connection.query(
      "SELECT e.id AS id, e.name AS name, e.entity_type AS entity_type, e.mention_count AS mention_count,"
      " te.weight AS weight FROM kg_thread_entities te JOIN kg_entities e ON e.id = te.entity_id"
      " WHERE te.thread_id = ? ORDER BY te.weight DESC, e.mention_count DESC",
      {thread_id}));
  return detail;
}

std::vector<models::StoredRow> list_entities(Connection& connection, const std::optional<std::string>& entity_type,
                                             std::int64_t limit) {
  // The numbered ?1 lets one bound value serve both tests. When the type is absent it binds NULL,
  // the first test holds for every row and the filter disappears.
  return models::stored_rows(connection.query(
      "SELECT id, name, normalised_name, entity_type, mention_count, source, confidence, last_seen_at"
      " FROM kg_entities WHERE ?1 IS NULL OR entity_type = ?1 ORDER BY mention_count DESC LIMIT ?2",
      {entity_type, limit}));
}

std::optional<ordered_json> get_entity_detail(Connection& connection, const std::string& entity_id) {
  const auto entity = connection.query_one(
      "SELECT id, name, normalised_name, entity_type, mention_count, source, confidence, zoral_person_id,"
      " last_seen_at, created_at FROM kg_entities WHERE id = ?",
      {entity_id});
  if (!entity) return std::nullopt;
  auto detail = models::StoredRow{*entity}.to_json();
  detail["aliases"] =
      models::stored_rows_json(connection.query("SELECT alias, alias_type FROM kg_entity_aliases WHERE entity_id = ?", {entity_id}));
  // The links newest first, then the first 20 that still stand: liveness and titles are looked up
  // for those alone, not for every link of a much-mentioned entity. The inner LIMIT keeps SQLite
  // from folding the two selects into one, which would test every link before sorting.
  static const std::string content_sql =
      "SELECT content_type, content_id, relationship, confidence, context_snippet, " + stored_title_column() +
      " FROM (SELECT content_type, content_id, relationship, confidence, context_snippet FROM kg_content_entities"
      "   WHERE entity_id = ? ORDER BY content_date DESC LIMIT -1)"
      " WHERE " + live_item_condition("content_type", "content_id") + " LIMIT 20";
  // The limit of 20 counts items that passed the live test: if 3 of the newest 20 links are dead,
  // older links fill their places. The outer select has no ORDER BY and takes its order from the
  // inner one.
  detail["content"] = titled_items(connection.query(content_sql, {entity_id}));
  detail["threads"] = models::stored_rows_json(connection.query(
      "SELECT t.id AS id, t.name AS name, t.status AS status, te.weight AS weight FROM kg_thread_entities te"
      " JOIN kg_threads t ON t.id = te.thread_id WHERE te.entity_id = ? ORDER BY te.weight DESC",
      {entity_id}));
  detail["cooccurring_entities"] = cooccurring_entities(connection, entity_id);
  // The person_profile key is present only when the entity is linked to a person who exists and is
  // not deleted. Otherwise it is absent, not null, while zoral_person_id still shows the stored
  // link.
  if (const auto person_id = entity->text("zoral_person_id"))
    if (auto profile = person_profile(connection, *person_id)) detail["person_profile"] = std::move(*profile);
  return detail;
}

std::optional<ordered_json> get_person_entity_detail(Connection& connection, const std::string& person_id) {
  const auto entity = connection.query_one(
      "SELECT id FROM kg_entities WHERE entity_type = 'person' AND zoral_person_id = ? LIMIT 1", {person_id});
  if (!entity) return std::nullopt;
  // The entity is looked up again by id, so if it disappears between the two queries the caller
  // gets nothing, just as for a person without an entity.
  return get_entity_detail(connection, (*entity)["id"].as_text());
}

}  // namespace zoral::kg
