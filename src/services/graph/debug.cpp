// The developer routes' reads and manual phases (see debug.hpp).
#include "services/graph/debug.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "kg/communities.hpp"
#include "kg/community_pass.hpp"
#include "kg/constants.hpp"
#include "kg/embeddings.hpp"
#include "kg/graph.hpp"
#include "kg/graph_library.hpp"
#include "kg/polling.hpp"
#include "kg/runner.hpp"
#include "kg/search_expansion.hpp"
#include "kg/state.hpp"
#include "models/stored_row.hpp"
#include "services/search/text.hpp"
#include "services/search/vectors.hpp"
#include "utils/json.hpp"

namespace zoral::services::graph {
namespace {

using database::Connection;
using database::Row;

constexpr std::size_t kChunkPreview = 200;
constexpr std::size_t kCrossThreads = 10;
constexpr std::size_t kSuppressedEntities = 50;
// The kg constant is a fraction, while debug_mega_thread_check works in percent, so it is scaled
// here once for both the comparison and the reported threshold. A fraction of 0.3, for instance,
// would be held as 30.
constexpr double kMegaPercent = kg::MEGA_THREAD_THRESHOLD * 100;

// Scales up, rounds to a whole number and scales back: rounded(0.12345, 3) goes through 123.45 and
// 123 to 0.123. std::round takes halves away from zero. It is meant for reported figures;
// decisions such as the mega-thread test use the unrounded value.
double rounded(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

DebugJson row_json(const Row& row) { return models::StoredRow{row}.to_json(); }

DebugJson rows_json(const std::vector<Row>& rows) {
  DebugJson list = DebugJson::array();
  for (const auto& row : rows) list.push_back(row_json(row));
  return list;
}

// Every row with the item's title added under `title`, from its content_type and content_id.
DebugJson titled_rows(Connection& connection, const std::vector<Row>& rows) {
  DebugJson list = DebugJson::array();
  for (const auto& row : rows) {
    // A separate copy, because the title is not a column of the row. The row must carry
    // content_type and content_id, so a query passed in here has to select both.
    auto json = row_json(row);
    json["title"] = utils::json_or_null(
        kg::get_graph_title(connection, row["content_type"].as_text(), row["content_id"].as_text()));
    list.push_back(std::move(json));
  }
  return list;
}

// Runs a counting query and returns its column `n`. The row is dereferenced without a check, so
// the SQL must yield one and must alias the count as `n`; a plain COUNT(*) without GROUP BY gives
// a single row even when nothing matches.
std::int64_t count_of(Connection& connection, std::string_view sql, const database::Params& params = {}) {
  return (*connection.query_one(sql, params))["n"].as_int();
}

// The processing state as one object keyed by the state key. DebugJson keeps insertion order, so
// the ORDER BY also fixes the order of the keys in the reply.
DebugJson state_rows(Connection& connection) {
  DebugJson state = DebugJson::object();
  for (const auto& row : connection.query("SELECT key, value, updated_at FROM kg_processing_state ORDER BY key"))
    state[row["key"].as_text()] = {{"value", utils::json_or_null(row.text("value"))},
                                   {"updated_at", utils::json_or_null(row.text("updated_at"))}};
  return state;
}

// Shared by the runner state and the budget reply, so both report today's usage under the same
// keys. debug_runner_state adds its limits to the returned object.
DebugJson usage_json(const kg::TodayUsage& usage) {
  return {{"tokens_used", usage.tokens_used},
          {"tokens_budget", usage.tokens_budget},
          {"calls_count", usage.calls_count},
          {"remaining", usage.remaining}};
}

// Gives the same four keys with or without a runner, so a reader need not tell the two cases
// apart: without one the flags are false and the uptime is null. An existing runner may also have
// a null uptime, when its state holds none.
DebugJson runner_json(const std::shared_ptr<kg::KGTaskRunner>& runner) {
  if (!runner)
    return {
        {"running", false}, {"uptime_seconds", nullptr}, {"main_loop_active", false}, {"leiden_loop_active", false}};
  const auto state = runner->get_state();
  return {{"running", state.running},
          {"uptime_seconds", state.uptime_seconds ? DebugJson(*state.uptime_seconds) : DebugJson()},
          {"main_loop_active", state.main_loop_active},
          {"leiden_loop_active", state.leiden_loop_active}};
}

// The runner answers when there is one; otherwise the power state is read directly from Linux's
// sysfs, so the reply has a value even while no runner exists.
bool on_battery(const std::shared_ptr<kg::KGTaskRunner>& runner) {
  return runner ? runner->_on_battery() : kg::on_battery_from_sysfs("/sys/class/power_supply");
}

// Reports the number of entities behind an action, not their ids. An action without a thread id
// keeps the key with a null.
DebugJson action_list(const std::vector<kg::ThreadAction>& actions) {
  DebugJson list = DebugJson::array();
  for (const auto& action : actions)
    list.push_back({{"action", action.action},
                    {"thread_id", utils::json_or_null(action.thread_id)},
                    {"entities", action.community_entities.size()}});
  return list;
}

// Sizes in the order of the communities given; debug_leiden_rerun sorts its own copy afterwards,
// leiden_phase leaves the order as detected.
std::vector<std::size_t> community_sizes(const std::vector<kg::Community>& communities) {
  std::vector<std::size_t> sizes;
  for (const auto& community : communities) sizes.push_back(community.size());
  return sizes;
}

// Applies the communities, without hubs, to the threads and commits, under the caller's
// community-pass lock.
std::vector<kg::ThreadAction> commit_communities(Connection& connection,
                                                 const std::vector<kg::Community>& communities) {
  database::Transaction transaction(connection);
  kg::LeidenResult detected{communities, {}};
  auto actions = kg::apply_communities(connection, detected);
  transaction.commit();
  return actions;
}

// Takes one batch of at most PHASE_ENTITY_ITEMS and puts each item through the runner's own entity
// step, so that a manual run follows the same path as the runner. The user's own person ids are
// looked up once for the whole batch.
DebugJson entities_phase(Connection& connection) {
  const auto items = kg::poll_new_content(connection, PHASE_ENTITY_ITEMS);
  const auto self_ids = kg::self_person_ids(connection);
  auto runner = kg::get_kg_runner();
  // With no runner registered, a local one is built just to lend its entity step. It is not
  // started here and goes away with the function; its connection factory is separate from the
  // `connection` handed to the step.
  if (!runner) runner = std::make_shared<kg::KGTaskRunner>([] { return database::get_connection(); });
  std::int64_t processed = 0, errors = 0;
  for (const auto& item : items) {
    // The try block encloses a single item, so a failure is counted and the loop goes on with the
    // next one. Of three items with the second failing, the reply shows 2 processed and 1 error.
    try {
      runner->_process_item_entities(connection, item.content_type, item.content_id, self_ids);
      ++processed;
    } catch (const std::exception&) {
      ++errors;
    }
  }
  return {{"phase", "entities"},
          {"processed", processed},
          {"errors", errors},
          {"pending", static_cast<std::int64_t>(items.size()) - processed - errors}};
}

// Embeds at most PHASE_EMBEDDING_ITEMS polled items and reports on each. A failure that the
// embedding step returns as `error` stays with its item and the loop goes on, but there is no
// catch here, so an exception ends the phase. `processed` is the number of polled items, including
// those that came back with an error.
DebugJson embeddings_phase(Connection& connection) {
  const auto items = kg::poll_new_content(connection, PHASE_EMBEDDING_ITEMS);
  DebugJson results = DebugJson::array();
  for (const auto& item : items) {
    const auto result = kg::generate_embeddings_for_item(connection, item.content_type, item.content_id);
    results.push_back({{"item", item.content_type + "/" + item.content_id},
                       {"stored", result.stored},
                       {"skipped", result.skipped},
                       {"error", utils::json_or_null(result.error)}});
  }
  return {{"phase", "embeddings"}, {"processed", items.size()}, {"results", std::move(results)}};
}

DebugJson leiden_phase(Connection& connection) {
  // The lock comes before the detection and is declared outside the transaction's block. The
  // transaction therefore ends first, and another community pass that takes this lock cannot start
  // between detecting and applying.
  const auto pass = kg::lock_community_pass();
  kg::LeidenResult detected;
  std::vector<kg::ThreadAction> actions;
  {
    // Detection and the thread changes share one transaction, so the threads are changed from the
    // same reading of the graph that produced the communities.
    database::Transaction transaction(connection);
    detected = kg::run_leiden(connection);
    // Without communities the phase leaves before apply_communities and before the commit, so the
    // threads are not touched. This reply has no community_sizes key.
    if (detected.communities.empty())
      return {{"phase", "leiden"}, {"communities", 0}, {"actions", DebugJson::array()}};
    detected.hub_entities.clear();  // this phase assigns no hubs
    actions = kg::apply_communities(connection, detected);
    transaction.commit();
  }
  return {{"phase", "leiden"},
          {"communities", detected.communities.size()},
          {"community_sizes", community_sizes(detected.communities)},
          {"actions", action_list(actions)}};
}

// Maps an entity id to its active threads, strongest membership first. Looking up a new id creates
// a null, which the first push_back turns into an array, so an entity in no active thread has no
// key at all; debug_cooccurrence_graph has to test for that.
DebugJson node_threads(Connection& connection) {
  DebugJson by_entity = DebugJson::object();
  for (const auto& row : connection.query(
           "SELECT te.entity_id, t.id, t.name FROM kg_thread_entities te JOIN kg_threads t ON t.id = te.thread_id"
           " WHERE t.status = 'active' ORDER BY te.weight DESC"))
    by_entity[row["entity_id"].as_text()].push_back(
        {{"thread_id", row["id"].as_text()}, {"thread_name", utils::json_or_null(row.text("name"))}});
  return by_entity;
}

}  // namespace

DebugJson debug_runner_state(Connection& connection) {
  const auto runner = kg::get_kg_runner();
  // Read once, so that on_battery and processing_mode in the reply cannot contradict each other if
  // the power source changes meanwhile.
  const bool battery = on_battery(runner);
  const auto counts = kg::activation_counts(connection);
  const auto usage = kg::get_today_usage(connection);
  auto budget = usage_json(usage);
  budget["daily_budget_tokens"] = kg::DAILY_BUDGET_TOKENS;
  budget["interactive_reserve_pct"] = kg::INTERACTIVE_RESERVE_RATIO;
  // One statement gathers the five totals as scalar subqueries. A SELECT without FROM yields one
  // row, which is why `totals` is dereferenced below without a check. embedded_items counts
  // distinct items rather than stored chunks: a note embedded in three chunks adds 1, not 3.
  const auto totals = connection.query_one(
      "SELECT (SELECT COUNT(*) FROM kg_entities) AS entities,"
      " (SELECT COUNT(*) FROM kg_threads WHERE status = 'active') AS active_threads,"
      " (SELECT COUNT(*) FROM kg_threads WHERE status = 'dormant') AS dormant_threads,"
      " (SELECT COUNT(*) FROM (SELECT DISTINCT content_type, content_id FROM kg_embeddings)) AS embedded_items,"
      " (SELECT COUNT(*) FROM kg_entity_relationships WHERE relationship_type = 'co_occurs') AS co_occurrence_edges");
  // The intervals are bare numbers from count(), in the unit of the duration type each constant
  // has, so changing that type changes the meaning of the reply. `budget` is moved in and must not
  // be used after this.
  return {{"runner", runner_json(runner)},
          {"on_battery", battery},
          {"processing_mode", battery ? "lightweight" : "full"},
          {"activated", kg::is_kg_activated(connection)},
          {"activation_counts",
           {{"note_count", counts.notes},
            {"read_count", counts.reads},
            {"find_count", counts.finds},
            {"task_count", counts.tasks},
            {"event_count", counts.events}}},
          {"activation_thresholds",
           {{"min_notes", kg::MIN_NOTES_FOR_ACTIVATION},
            {"min_total", kg::MIN_TOTAL_ITEMS_FOR_ACTIVATION},
            {"min_content_types", kg::MIN_CONTENT_TYPES_FOR_ACTIVATION}}},
          {"phase_intervals",
           {{"item_cycle_plugged", kg::ITEM_CYCLE_INTERVAL_PLUGGED.count()},
            {"item_cycle_battery", kg::ITEM_CYCLE_INTERVAL_BATTERY.count()},
            {"leiden_interval", kg::LEIDEN_INTERVAL.count()},
            {"items_per_cycle_plugged", kg::ITEMS_PER_CYCLE_PLUGGED},
            {"items_per_cycle_battery", kg::ITEMS_PER_CYCLE_BATTERY}}},
          {"hwms",
           {{"content_hwm", kg::get_content_hwm(connection)}, {"enrichment_hwm", kg::get_enrichment_hwm(connection)}}},
          {"processing_state", state_rows(connection)},
          {"budget", std::move(budget)},
          {"counts", row_json(*totals)}};
}

DebugJson debug_health(Connection& connection) {
  const auto runner = kg::get_kg_runner();
  // The null test has to come first, since get_state is called through the pointer.
  const bool runner_alive = runner && runner->get_state().running;
  bool db_accessible = true;
  // A probe whose result is dropped: it is the absence of an exception that counts. An empty state
  // table yields no row but still passes as accessible.
  try {
    connection.query_one("SELECT key FROM kg_processing_state LIMIT 1");
  } catch (const std::exception&) {
    db_accessible = false;
  }
  // The later database reads depend on the probe. When it failed, they are replaced by nothing, an
  // empty mark and false, so the route can still answer with its checks instead of throwing on the
  // same fault.
  const auto last_run = db_accessible ? connection.query_one("SELECT value FROM kg_processing_state WHERE key = ?",
                                                             {kg::LEIDEN_LAST_RUN_KEY})
                                      : std::nullopt;
  const auto content_hwm = db_accessible ? kg::get_content_hwm(connection) : std::string();
  // Here kg_activated is tested behind db_accessible for the same reason as the reads above.
  // igraph_available and numeric_arrays_available are fixed values, not probes. A missing last run
  // and a stored null both come out as null.
  DebugJson checks = {{"runner_alive", runner_alive},
                      {"db_accessible", db_accessible},
                      {"sqlite_vec_available", search::is_vec_available()},
                      {"igraph_available", true},
                      {"igraph_version", kg::graph_library_version()},
                      {"numeric_arrays_available", true},
                      {"kg_activated", db_accessible && kg::is_kg_activated(connection)},
                      {"content_hwm", content_hwm},
                      {"has_processed_content", !content_hwm.empty()},
                      {"leiden_last_run", last_run ? utils::json_or_null(last_run->text("value")) : DebugJson()}};
  // The verdict rests on the runner and the database alone; a missing vector extension or a graph
  // that is not activated shows in the checks without making the result unhealthy.
  return {{"healthy", runner_alive && db_accessible}, {"checks", std::move(checks)}};
}

// A filter that is not set is bound as null, which makes its condition true for every row, so one
// statement serves the four combinations of type and source. The id as second sort key settles
// ties; without it, entities with equal sort values could repeat or go missing between pages.
DebugJson debug_entities(Connection& connection, const models::kg::DebugEntityPage& page) {
  // The sort column and the order come from the record's allow-lists; every value is bound.
  const auto rows = connection.query(
      fmt::format("SELECT e.*,"
                  " (SELECT COUNT(*) FROM kg_entity_aliases a WHERE a.entity_id = e.id) AS aliases_count,"
                  " (SELECT COUNT(*) FROM kg_thread_entities te WHERE te.entity_id = e.id) AS thread_count"
                  " FROM kg_entities e WHERE (?1 IS NULL OR e.entity_type = ?1) AND (?2 IS NULL OR e.source = ?2)"
                  " ORDER BY e.{} {}, e.id LIMIT ?3 OFFSET ?4",
                  page.sort, page.order),
      {page.entity_type, page.source, page.limit, page.offset});
  // Counts the matches regardless of the page, so its WHERE clause must stay in step with the one
  // above. With 120 matches, a limit of 50 and an offset of 100, the reply lists 20 entities and a
  // total of 120.
  const auto total = count_of(connection,
                              "SELECT COUNT(*) AS n FROM kg_entities"
                              " WHERE (?1 IS NULL OR entity_type = ?1) AND (?2 IS NULL OR source = ?2)",
                              {page.entity_type, page.source});
  return {{"entities", rows_json(rows)}, {"total", total}, {"limit", page.limit}, {"offset", page.offset}};
}

std::optional<DebugJson> debug_entity_detail(Connection& connection, const std::string& entity_id) {
  const auto entity = connection.query_one("SELECT * FROM kg_entities WHERE id = ?", {entity_id});
  if (!entity) return std::nullopt;
  // A relationship is listed whichever end the entity is on, hence the reused ?1 and the two joins
  // that name both ends. The thread list has no status filter, unlike node_threads, so dormant
  // threads appear as well.
  return DebugJson{
      {"entity", row_json(*entity)},
      {"aliases", rows_json(connection.query("SELECT * FROM kg_entity_aliases WHERE entity_id = ?", {entity_id}))},
      {"associations",
       titled_rows(connection, connection.query("SELECT ce.*, e.name AS entity_name FROM kg_content_entities ce"
                                                " JOIN kg_entities e ON e.id = ce.entity_id"
                                                " WHERE ce.entity_id = ? ORDER BY ce.content_date DESC",
                                                {entity_id}))},
      {"relationships",
       rows_json(connection.query(
           "SELECT r.*, s.name AS source_name, s.entity_type AS source_type, t.name AS target_name,"
           " t.entity_type AS target_type FROM kg_entity_relationships r"
           " JOIN kg_entities s ON s.id = r.source_entity_id JOIN kg_entities t ON t.id = r.target_entity_id"
           " WHERE r.source_entity_id = ?1 OR r.target_entity_id = ?1 ORDER BY r.evidence_count DESC",
           {entity_id}))},
      {"threads", rows_json(connection.query(
                      "SELECT t.id, t.name, t.status, te.weight FROM kg_thread_entities te"
                      " JOIN kg_threads t ON t.id = te.thread_id WHERE te.entity_id = ? ORDER BY te.weight DESC",
                      {entity_id}))}};
}

// A null status lifts the filter and lists threads of whatever status; the limit then keeps those
// with the highest intensity.
DebugJson debug_threads(Connection& connection, const models::kg::DebugThreadsQuery& query) {
  return rows_json(connection.query(
      "SELECT * FROM kg_threads WHERE (?1 IS NULL OR status = ?1) ORDER BY intensity_score DESC LIMIT ?2",
      {query.status, query.limit}));
}

std::optional<DebugJson> debug_thread_detail(Connection& connection, const std::string& thread_id) {
  const auto thread = connection.query_one("SELECT * FROM kg_threads WHERE id = ?", {thread_id});
  if (!thread) return std::nullopt;
  // Connected threads are found by joining the membership table to itself on the entity, leaving
  // out the thread itself. If this thread holds entities a, b and c and another holds b, c and d,
  // the shared_count is 2. The first kCrossThreads active or dormant ones are kept, the largest
  // overlap first.
  return DebugJson{
      {"thread", row_json(*thread)},
      {"entities", rows_json(connection.query(
                       "SELECT te.*, e.name, e.entity_type, e.mention_count FROM kg_thread_entities te"
                       " JOIN kg_entities e ON e.id = te.entity_id WHERE te.thread_id = ? ORDER BY te.weight DESC",
                       {thread_id}))},
      {"content", titled_rows(connection, connection.query("SELECT * FROM kg_thread_content WHERE thread_id = ?"
                                                           " ORDER BY content_date DESC",
                                                           {thread_id}))},
      {"cross_thread_connections",
       rows_json(connection.query("SELECT t.id, t.name, t.status, COUNT(DISTINCT other.entity_id) AS shared_count"
                                  " FROM kg_thread_entities mine JOIN kg_thread_entities other"
                                  " ON other.entity_id = mine.entity_id AND other.thread_id != mine.thread_id"
                                  " JOIN kg_threads t ON t.id = other.thread_id"
                                  " WHERE mine.thread_id = ?1 AND t.status IN ('active', 'dormant')"
                                  " GROUP BY t.id ORDER BY shared_count DESC LIMIT ?2",
                                  {thread_id, static_cast<std::int64_t>(kCrossThreads)}))}};
}

DebugJson debug_cooccurrence_graph(Connection& connection, const models::kg::CooccurrenceQuery& query) {
  const auto threads = node_threads(connection);
  // The type list travels as a single JSON text that json_each unpacks, so a list of whatever
  // length needs just one bound value. No list binds null and admits all types, whereas an empty
  // list matches no entity.
  const database::Value types =
      query.entity_types ? database::Value(utils::dump_spaced_ascii(nlohmann::json(*query.entity_types))) : nullptr;
  DebugJson nodes = DebugJson::array();
  // The ids that passed the type filter, kept to drop edges that would point at a node missing
  // from the reply.
  std::set<std::string> node_ids;
  for (const auto& row :
       connection.query("SELECT id, name, entity_type, mention_count FROM kg_entities"
                        " WHERE ?1 IS NULL OR entity_type IN (SELECT value FROM json_each(?1)) ORDER BY id",
                        {types})) {
    const auto& id = row["id"].as_text();
    node_ids.insert(id);
    // `threads` is const, and the const operator[] requires the key to exist, so contains must be
    // asked first. Entities in no active thread get an empty array.
    nodes.push_back({{"id", id},
                     {"name", row["name"].as_text()},
                     {"type", row["entity_type"].as_text()},
                     {"size", row["mention_count"].as_int()},
                     {"threads", threads.contains(id) ? threads[id] : DebugJson::array()}});
  }
  // Filtered by evidence only; the entity types are applied in the loop below. That is why
  // total_edges can be larger than filtered_edges.
  const auto edges = connection.query(
      "SELECT source_entity_id, target_entity_id, evidence_count, strength FROM kg_entity_relationships"
      " WHERE relationship_type = 'co_occurs' AND evidence_count >= ?",
      {query.min_evidence});
  DebugJson links = DebugJson::array();
  for (const auto& edge : edges) {
    const auto& source = edge["source_entity_id"].as_text();
    const auto& target = edge["target_entity_id"].as_text();
    // Both ends must be among the nodes: a link between a listed and an unlisted entity is left
    // out too.
    if (!node_ids.contains(source) || !node_ids.contains(target)) continue;
    links.push_back({{"source", source},
                     {"target", target},
                     {"weight", edge["evidence_count"].as_int()},
                     {"strength", rounded(edge["strength"].as_double(), 3)}});
  }
  // The figures treat links as undirected and are taken over the returned nodes and links, before
  // both are moved into the reply. With 4 nodes and 3 links the density is 6 / 12 = 0.5 and the
  // average degree 6 / 4 = 1.5. The guards avoid dividing by zero with one node or none.
  const double n = static_cast<double>(nodes.size());
  const double m = static_cast<double>(links.size());
  DebugJson stats = {{"total_nodes", nodes.size()},
                     {"total_edges", edges.size()},
                     {"filtered_edges", links.size()},
                     {"density", n > 1 ? rounded(2 * m / (n * (n - 1)), 4) : 0.0},
                     {"avg_degree", n > 0 ? rounded(2 * m / n, 2) : 0.0}};
  return {{"nodes", std::move(nodes)}, {"links", std::move(links)}, {"stats", std::move(stats)}};
}

// There is no not-found case: an item without graph data gives zero chunks, has_embedding false
// and empty lists.
DebugJson debug_content_entities(Connection& connection, const models::kg::ContentItemKey& item) {
  // Bound unchanged in three queries, so each of them must name content_type before content_id.
  const database::Params key = {item.content_type, item.content_id};
  const auto chunks =
      count_of(connection, "SELECT COUNT(*) AS n FROM kg_embeddings WHERE content_type = ? AND content_id = ?", key);
  return {
      {"content_type", item.content_type},
      {"content_id", item.content_id},
      {"title", utils::json_or_null(kg::get_graph_title(connection, item.content_type, item.content_id))},
      {"has_embedding", chunks > 0},
      {"embedding_chunks", chunks},
      {"threads", rows_json(connection.query(
                      "SELECT t.id, t.name, t.status, tc.relevance_score FROM kg_thread_content tc"
                      " JOIN kg_threads t ON t.id = tc.thread_id WHERE tc.content_type = ? AND tc.content_id = ?",
                      key))},
      {"entities", rows_json(connection.query("SELECT ce.*, e.name, e.entity_type, e.normalised_name, e.mention_count"
                                              " FROM kg_content_entities ce JOIN kg_entities e ON e.id = ce.entity_id"
                                              " WHERE ce.content_type = ? AND ce.content_id = ?",
                                              key))}};
}

std::optional<DebugJson> debug_similar_embeddings(Connection& connection, const models::kg::ContentItemKey& item,
                                                  std::size_t top_k) {
  const auto hits = search::find_similar_by_stored_embedding(connection, item.content_type, item.content_id, top_k);
  // No hits at all are reported as nothing rather than as an empty list, so the caller can tell
  // this case apart.
  if (hits.empty()) return std::nullopt;
  DebugJson list = DebugJson::array();
  // The stored text is shortened to kChunkPreview characters for display; a hit without text keeps
  // the key with a null.
  for (const auto& hit : hits)
    list.push_back({{"content_type", hit.content_type},
                    {"content_id", hit.content_id},
                    {"chunk_index", hit.chunk_index},
                    {"similarity", rounded(hit.similarity, 4)},
                    {"chunk_text", hit.chunk_text ? DebugJson(search::first_characters(*hit.chunk_text, kChunkPreview))
                                                  : DebugJson()},
                    {"title", utils::json_or_null(kg::get_graph_title(connection, hit.content_type, hit.content_id))}});
  return list;
}

DebugJson debug_mega_thread_check(Connection& connection) {
  // The base is the number of distinct items across the active threads, so an item that belongs to
  // two of them counts once here. The threads' shares may therefore add up to more than 100.
  const auto total = count_of(connection,
                              "SELECT COUNT(*) AS n FROM (SELECT DISTINCT tc.content_type, tc.content_id"
                              " FROM kg_thread_content tc JOIN kg_threads t ON t.id = tc.thread_id"
                              " WHERE t.status = 'active')");
  DebugJson threads = DebugJson::array();
  bool any_mega = false;
  for (const auto& row :
       connection.query("SELECT id, name, content_count, entity_count, intensity_score FROM kg_threads"
                        " WHERE status = 'active' ORDER BY content_count DESC")) {
    // A thread with a content_count of 10 against a total of 40 has a share of 25. With no active
    // content the share is set to 0 instead of dividing by zero.
    const auto share =
        total > 0 ? static_cast<double>(row["content_count"].as_int()) / static_cast<double>(total) * 100 : 0.0;
    // The test is strict and uses the unrounded share: a thread exactly at the threshold is not
    // flagged, and a displayed percentage equal to it may belong to either side.
    const bool mega = share > kMegaPercent;
    any_mega = any_mega || mega;
    auto json = row_json(row);
    json["percentage"] = rounded(share, 1);
    json["is_mega"] = mega;
    threads.push_back(std::move(json));
  }
  return {{"total_active_content", total},
          {"mega_thread_threshold_pct", kMegaPercent},
          {"has_mega_thread", any_mega},
          {"threads", std::move(threads)}};
}

DebugJson debug_feedback_log(Connection& connection, std::int64_t limit) {
  // A multiplier below 1.0 is what counts as a suppression. active_suppressions counts these rows
  // without a cap, while the list stops at kSuppressedEntities and starts with the lowest
  // multiplier, so the two can differ. An entity with several adjustments appears once for each.
  // The caller's `limit` applies to the feedback rows alone.
  DebugJson summary = {
      {"total_feedback_events", count_of(connection, "SELECT COUNT(*) AS n FROM kg_user_feedback")},
      {"active_suppressions",
       count_of(connection, "SELECT COUNT(*) AS n FROM kg_feedback_adjustments WHERE weight_multiplier < 1.0")},
      {"suppressed_entities",
       rows_json(connection.query(
           "SELECT e.id, e.name, e.entity_type, fa.weight_multiplier, fa.content_type, fa.content_id, fa.thread_id"
           " FROM kg_feedback_adjustments fa JOIN kg_entities e ON e.id = fa.entity_id"
           " WHERE fa.weight_multiplier < 1.0 ORDER BY fa.weight_multiplier LIMIT ?",
           {static_cast<std::int64_t>(kSuppressedEntities)}))}};
  return {{"feedbacks",
           rows_json(connection.query("SELECT * FROM kg_user_feedback ORDER BY created_at DESC LIMIT ?", {limit}))},
          {"impact_summary", std::move(summary)}};
}

// `days` caps the number of stored rows, newest date first. Dates without a row are not filled in,
// so 7 rows may reach back further than a week.
DebugJson debug_budget(Connection& connection, std::int64_t days) {
  return {{"daily_budget_tokens", kg::DAILY_BUDGET_TOKENS},
          {"interactive_reserve_pct", kg::INTERACTIVE_RESERVE_RATIO},
          {"today", usage_json(kg::get_today_usage(connection))},
          {"history", rows_json(connection.query("SELECT date, tokens_used, calls_count, breakdown_json"
                                                 " FROM kg_api_budget ORDER BY date DESC LIMIT ?",
                                                 {days}))}};
}

DebugJson debug_processing_state(Connection& connection) { return state_rows(connection); }

DebugJson debug_trigger_reembed(Connection& connection, const models::kg::ContentItemKey& item) {
  // Must be counted before the embedding step, which replaces the stored chunks.
  const auto stored_before =
      count_of(connection, "SELECT COUNT(*) AS n FROM kg_embeddings WHERE content_type = ? AND content_id = ?",
               {item.content_type, item.content_id});
  const auto result = kg::generate_embeddings_for_item(connection, item.content_type, item.content_id, true);
  // The old chunks are reported as deleted only if new ones were stored: 4 before and 5 stored
  // gives 4 deleted, while 4 before and none stored gives 0.
  return {{"content_type", item.content_type},
          {"content_id", item.content_id},
          {"deleted_chunks", result.stored > 0 ? stored_before : 0},
          {"stored", result.stored},
          {"skipped", result.skipped},
          {"error", utils::json_or_null(result.error)}};
}

// The phase name is matched exactly, including case, and the chosen phase runs to its end before
// the reply is returned.
std::optional<DebugJson> debug_trigger_phase(Connection& connection, const std::string& phase) {
  if (phase == "entities") return entities_phase(connection);
  if (phase == "embeddings") return embeddings_phase(connection);
  if (phase == "leiden") return leiden_phase(connection);
  return std::nullopt;
}

DebugJson debug_leiden_rerun(Connection& connection, const models::kg::LeidenRerunRequest& request) {
  // Held from building the graph until the threads are committed; commit_communities relies on it
  // and does not lock for itself.
  const auto pass = kg::lock_community_pass();
  const auto built = kg::build_cooccurrence_graph(connection).graph;
  // A graph with fewer vertices than the smallest accepted community cannot yield one, so the run
  // stops before any thread is changed and answers with an error text.
  if (built.vertex_count() < kg::MIN_COMMUNITY_SIZE)
    return {
        {"error", fmt::format("Graph too small ({} vertices, need {})", built.vertex_count(), kg::MIN_COMMUNITY_SIZE)}};
  const auto given = request.resolution_parameter;
  // A requested resolution of 0 is handled like an absent one and gives way to the adaptive value.
  const double resolution = given && *given != 0 ? *given : kg::compute_adaptive_resolution(built);
  kg::LeidenParameters parameters;
  parameters.resolution = resolution;
  auto communities = kg::partition_to_communities(built, kg::leiden_membership(built, parameters));
  // Undersized communities are removed before the threads are updated, so they neither shape a
  // thread nor appear in the reported count and sizes.
  std::erase_if(communities, [](const auto& community) { return community.size() < kg::MIN_COMMUNITY_SIZE; });
  const auto actions = commit_communities(connection, communities);
  auto sizes = community_sizes(communities);
  std::ranges::sort(sizes, std::greater<>());  // largest first
  return {{"resolution_used", rounded(resolution, 4)},
          {"auto_computed", !given.has_value()},
          {"graph_vertices", built.vertex_count()},
          {"graph_edges", built.edge_count()},
          {"communities", communities.size()},
          {"community_sizes", std::move(sizes)},
          {"actions", action_list(actions)}};
}

}  // namespace zoral::services::graph
