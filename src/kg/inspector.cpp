// The inspector and the entity annotations (see inspector.hpp). No confidences or extraction
// methods are shown here: the inspector speaks to the user, not the developer.
#include "kg/inspector.hpp"

#include <SQLiteCpp/Exception.h>

#include <fmt/format.h>

#include <array>

#include "kg/state.hpp"
#include "kg/views.hpp"
#include "log/log.hpp"
#include "models/stored_row.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
using nlohmann::ordered_json;

auto inspector_logger() { return log::get("zoral.kg"); }

// The order here is the key order of items_by_type in the JSON. The IN list of that query repeats
// these names, so the two must change together: a type added only here would always show 0.
constexpr std::array<std::string_view, 5> kAnalysedTypes = {"note", "read", "find", "task", "event"};
constexpr std::int64_t kThreadConcepts = 8;
constexpr std::int64_t kTopConcepts = 15;

// A status without a display word passes through unchanged. The result may then view the caller's
// own text, so it must be used before that text goes away.
std::string_view status_word(std::string_view status) {
  if (status == "active") return "Active";
  if (status == "dormant") return "Quiet";
  return status;
}

// The entities as {name, type, mentions}, most mentioned first; `scope`, a fixed fragment of this
// file, names kg_entities as e with any join or filter, and the last parameter is the limit.
ordered_json concepts(Connection& connection, std::string_view scope, const database::Params& params) {
  // The LIMIT placeholder comes after those in `scope`, so the filter's values bind first and the
  // limit last. Entities with equal mention counts come in no fixed order.
  return models::stored_rows_json(connection.query(
      fmt::format("SELECT e.name AS name, e.entity_type AS type, e.mention_count AS mentions FROM {}"
                  " ORDER BY e.mention_count DESC LIMIT ?",
                  scope),
      params));
}

// GROUP BY gives no row for a type without links, so the counts are seeded with zeros first.
// DISTINCT counts items rather than links: a note linked to three entities adds 1.
std::pair<ordered_json, std::int64_t> items_by_type(Connection& connection) {
  ordered_json counts = ordered_json::object();
  for (const auto type : kAnalysedTypes) counts[std::string(type)] = 0;
  std::int64_t total = 0;
  for (const auto& row : connection.query(
           "SELECT content_type, count(DISTINCT content_id) AS n FROM kg_content_entities"
           " WHERE content_type IN ('note', 'read', 'find', 'task', 'event') GROUP BY content_type")) {
    counts[row["content_type"].as_text()] = row["n"].as_int();
    // The total is the sum over the types, so an id that occurs under two types counts once for
    // each.
    total += row["n"].as_int();
  }
  return {std::move(counts), total};
}

// Runs one query for the threads and one more per thread for its concepts, so at most 21.
// top_concepts is selected as NULL only to be filled in the loop.
ordered_json inspector_threads(Connection& connection) {
  ordered_json threads = ordered_json::array();
  for (const auto& row : connection.query(
           "SELECT id, name, description, status, intensity_score, content_count AS item_count,"
           " entity_count AS concept_count, first_activity_at AS first_activity, last_activity_at AS last_activity,"
           " NULL AS top_concepts FROM kg_threads WHERE status IN ('active', 'dormant')"
           " ORDER BY intensity_score DESC LIMIT 20")) {
    auto thread = models::StoredRow{row}.to_json();
    thread["status"] = status_word(row["status"].as_text());
    // The thread's id binds to the filter's placeholder and kThreadConcepts to the LIMIT that
    // concepts() appends.
    thread["top_concepts"] = concepts(
        connection, "kg_thread_entities te JOIN kg_entities e ON e.id = te.entity_id WHERE te.thread_id = ?",
        {row["id"].as_text(), kThreadConcepts});
    threads.push_back(std::move(thread));
  }
  return threads;
}

// Compares distinct entities having a multiplier below 1.0 with the number of co_occurs edges.
// With 100 edges, 20 weakened entities give exactly 0.2 and no suggestion; 21 give 0.21 and
// suggest a rebuild.
bool suggest_rebuild(Connection& connection) {
  const auto row = connection.query_one(
      "SELECT (SELECT count(*) FROM kg_entity_relationships WHERE relationship_type = 'co_occurs') AS edges,"
      " (SELECT count(DISTINCT entity_id) FROM kg_feedback_adjustments WHERE weight_multiplier < 1.0) AS weakened");
  // A SELECT of two scalar counts without a FROM yields one row even on empty tables, hence the
  // unchecked dereference.
  const auto edges = (*row)["edges"].as_int();
  // The edge test comes first so that a graph without edges answers false instead of dividing by
  // zero.
  return edges > 0 && static_cast<double>((*row)["weakened"].as_int()) / static_cast<double>(edges) > SUGGEST_REBUILD_RATIO;
}

// The last community run, which names the current cached contexts; nothing when unreadable.
std::string current_context_run(Connection& connection) {
  try {
    return state_value(connection, "leiden_last_run");
  } catch (const SQLite::Exception& error) {
    inspector_logger()->debug("Community run lookup failed: {}", error.what());
    return {};
  }
}

// True only for a context cached under this very run; one left from another run does not count.
bool has_cached_context(Connection& connection, const std::string& entity_id, const std::string& run) {
  if (run.empty()) return false;
  try {
    return connection
        .query_one("SELECT 1 AS found FROM kg_entity_context_cache WHERE entity_id = ? AND leiden_run_id = ?",
                   {entity_id, run})
        .has_value();
  } catch (const SQLite::Exception& error) {
    // A failed lookup costs only this flag: the caller still lists the entity, marked as having no
    // cached context.
    inspector_logger()->debug("Entity context cache lookup failed: {}", error.what());
    return false;
  }
}

}  // namespace

// The keys keep the order in which they are assigned here. The sections are separate statements
// with no transaction opened around them, so a write in between can make their numbers differ
// slightly. SQLite errors from the queries in this file are not caught and reach the caller.
ordered_json get_inspector(Connection& connection) {
  ordered_json inspector = {{"activated", is_kg_activated(connection)}};
  auto [counts, total] = items_by_type(connection);
  inspector["items_analysed"] = total;
  inspector["items_by_type"] = std::move(counts);
  inspector["threads"] = inspector_threads(connection);
  inspector["top_concepts"] = concepts(connection, "kg_entities e", {kTopConcepts});
  inspector["feedback_count"] = (*connection.query_one("SELECT count(*) AS n FROM kg_user_feedback"))["n"].as_int();
  inspector["suggest_rebuild"] = suggest_rebuild(connection);
  inspector["budget_today"] = budget_today_json(connection);
  return inspector;
}

// content_count spans items of every type, not only this one; its DISTINCT pair keeps several
// links from one item from counting twice. The rows come in the order of the links' rowids.
ordered_json get_entity_annotations(Connection& connection, const std::string& content_type,
                                    const std::string& content_id) {
  std::vector<database::Row> rows;
  try {
    rows = connection.query(
        "SELECT ce.entity_id AS entity_id, e.name AS name, e.entity_type AS entity_type,"
        " (SELECT count(*) FROM (SELECT DISTINCT content_type, content_id FROM kg_content_entities"
        "   WHERE entity_id = ce.entity_id)) AS content_count"
        " FROM kg_content_entities ce JOIN kg_entities e ON e.id = ce.entity_id"
        " WHERE ce.content_type = ? AND ce.content_id = ? ORDER BY ce.rowid",
        {content_type, content_id});
  } catch (const SQLite::Exception& error) {
    inspector_logger()->debug("Entity annotations unavailable: {}", error.what());
    return {{"annotations", ordered_json::array()}};
  }
  // Read at most once, and only when some entity passes the threshold. A failed read stores an
  // empty string, which still counts as set, so it is not repeated for each entity.
  std::optional<std::string> run;
  ordered_json annotations = ordered_json::array();
  for (const auto& row : rows) {
    // With the threshold at 3, an entity found in this item and one other is skipped; a third item
    // brings it in.
    if (row["content_count"].as_int() < MIN_ANNOTATION_CONTENT_COUNT) continue;
    if (!run) run = current_context_run(connection);
    const auto& entity_id = row["entity_id"].as_text();
    annotations.push_back({{"entity_id", entity_id},
                           {"name", row["name"].as_text()},
                           {"entity_type", row["entity_type"].as_text()},
                           {"content_count", row["content_count"].as_int()},
                           {"has_cached_context", has_cached_context(connection, entity_id, *run)}});
  }
  return {{"annotations", std::move(annotations)}};
}

}  // namespace zoral::kg
