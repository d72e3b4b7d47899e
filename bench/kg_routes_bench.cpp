// The knowledge-graph routes' reads on a generated store of 20,000 entities, 200,000 co-occurrence
// edges, 100,000 associations and 400 threads holding 60,000 content rows: each view in process
// next to the same statements run directly (bar 3x), over HTTP next to the health round trip plus
// 3x those statements, and the connections of 400 active threads (bar 100 ms). One run, so the
// ratios compare like with like.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/app.hpp"
#include "app_server.hpp"
#include "database/connection.hpp"
#include "kg/inspector.hpp"
#include "kg/state.hpp"
#include "kg/views.hpp"

namespace {

using namespace zoral::bench;
using zoral::database::Connection;

// The defaults fit together: 400 threads in steps of 50 entities go round the 20,000 exactly once,
// so changing entities, threads or members also changes which threads are connected.
struct Shape {
  int entities = 20000;
  int edges = 200000;
  int associations = 100000;
  int threads = 400;
  int notes = 10000;
  int largest_thread_rows = 1000;
  int thread_rows = 148;  // each other thread: 1,000 + 399 x 148 = 60,052 rows
  int members = 60;       // entities per thread; neighbours share 10
};

void generate(Connection& db, const Shape& shape) {
  for (int n = 0; n < shape.notes; ++n)
    db.execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, 'x', '2026-01-05', '2026-01-05T09:00:00Z')",
               {fmt::format("note-{}", n), fmt::format("Note {}", n)});
  // e-0 gets 50,000 mentions while the others stay below 1,000, so it leads any ordering by
  // mentions. One entity in ten is a person.
  for (int e = 0; e < shape.entities; ++e)
    db.execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES (?, ?, ?, ?, ?)",
               {fmt::format("e-{}", e), fmt::format("Entity {}", e), fmt::format("entity {}", e),
                e % 10 == 0 ? "person" : "topic", e == 0 ? 50000 : (e * 7919) % 1000});
  for (int i = 0; i < shape.edges; ++i) {
    const int source = i % shape.entities;
    // Each round over the entities moves the target 37 further, so ten rounds give an entity ten
    // different targets, 1 to 334 places ahead and never itself. Row 40,003 is source 3 in round
    // 2: 3 + 1 + 74 gives e-78.
    const int target = (source + 1 + i / shape.entities * 37) % shape.entities;
    db.execute("INSERT OR IGNORE INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type,"
               " strength, evidence_count) VALUES (?, ?, 'co_occurs', 1, ?)",
               {fmt::format("e-{}", source), fmt::format("e-{}", target), 1 + i % 30});
  }
  for (int i = 0; i < shape.associations; ++i) {
    // One row in 50 goes to e-0, which collects far more associations than the others; the
    // multiplier spreads the rest, row 51 landing on e-3869. The product fits an int up to row
    // 271,181, so raising associations past that needs a wider type.
    const int entity = i % 50 == 0 ? 0 : (i * 7919) % shape.entities;
    db.execute("INSERT OR IGNORE INTO kg_content_entities (content_type, content_id, entity_id, relationship,"
               " confidence, context_snippet, content_date) VALUES ('note', ?, ?, 'mentions', 0.8, 'a snippet', ?)",
               {fmt::format("note-{}", i % shape.notes), fmt::format("e-{}", entity),
                fmt::format("2026-01-{:02}", 1 + i % 28)});
  }
  for (int t = 0; t < shape.threads; ++t) {
    const auto id = fmt::format("t-{}", t);
    const int rows = t == 0 ? shape.largest_thread_rows : shape.thread_rows;
    // The intensity expression yields 0.0 to 9.9: thread 5 gives 155 % 100 / 10.0 = 5.5.
    db.execute("INSERT INTO kg_threads (id, name, status, content_count, entity_count, intensity_score,"
               " last_activity_at) VALUES (?, ?, 'active', ?, ?, ?, ?)",
               {id, fmt::format("Thread {}", t), rows, shape.members, (t * 31) % 100 / 10.0,
                fmt::format("2026-01-{:02}", 1 + t % 28)});
    // Threads start 50 entities apart and hold 60, so t-0 has e-0 to e-59 and t-1 has e-50 to
    // e-109. The modulo closes the ring: t-399 ends on e-0 to e-9, which makes 400 connected pairs
    // with ten shared entities each.
    for (int k = 0; k < shape.members; ++k)
      db.execute("INSERT OR IGNORE INTO kg_thread_entities (thread_id, entity_id, weight) VALUES (?, ?, ?)",
                 {id, fmt::format("e-{}", (t * (shape.members - 10) + k) % shape.entities), 1.0 / (1 + k)});
    // The notes of a thread are consecutive and at most 1,000 out of 10,000, so none repeats
    // within it. Starts lie 150 apart, just over the usual 148 rows, so t-1 and t-2 have no note
    // in common.
    for (int k = 0; k < rows; ++k)
      db.execute("INSERT OR IGNORE INTO kg_thread_content (thread_id, content_type, content_id, relevance_score,"
                 " content_date) VALUES (?, 'note', ?, 0.5, ?)",
                 {id, fmt::format("note-{}", (t * 150 + k) % shape.notes), fmt::format("2026-01-{:02}", 1 + k % 28)});
  }
}

// The statements of each view as written out plainly, run directly on the same connection.
struct RawViews {
  // Refers to the connection the service calls use too, so both sides work with the same page
  // cache and settings. The connection must outlive this object.
  Connection& db;

  void title(const std::string& id) { db.query_one("SELECT title FROM notes WHERE id = ?", {id}); }

  void status() {
    db.query_one("SELECT value FROM kg_processing_state WHERE key = 'kg_activated'");
    db.query_one("SELECT count(*) FROM kg_entities");
    db.query_one("SELECT count(*) FROM kg_threads WHERE status = 'active'");
    // SQLite's count(DISTINCT ...) takes a single column, so the pairs are made distinct in a
    // subquery first. The generator writes no embeddings.
    db.query_one("SELECT count(*) FROM (SELECT DISTINCT content_type, content_id FROM kg_embeddings)");
    for (const auto* key : {"content_hwm", "enrichment_hwm", "leiden_last_run", "onboarding_dismissed"})
      db.query_one("SELECT value FROM kg_processing_state WHERE key = ?", {key});
    db.query_one("SELECT tokens_used, calls_count FROM kg_api_budget WHERE date = date('now', 'localtime')");
  }
  void thread_list() {
    db.query("SELECT id, name, description, status, intensity_score, first_activity_at, last_activity_at,"
             " content_count, entity_count, created_at FROM kg_threads WHERE status = 'active'"
             " ORDER BY last_activity_at DESC LIMIT 50");
  }
  // For t-0 this comes to 1,003 statements: the thread, its content list, 1,000 titles and its
  // members.
  void thread_detail(const std::string& id) {
    db.query_one("SELECT * FROM kg_threads WHERE id = ?", {id});
    for (const auto& row : db.query("SELECT content_type, content_id, relevance_score, content_date FROM"
                                    " kg_thread_content WHERE thread_id = ? ORDER BY content_date DESC",
                                    {id}))
      title(row["content_id"].as_text());
    db.query("SELECT e.id, e.name, e.entity_type, e.mention_count, te.weight FROM kg_thread_entities te"
             " JOIN kg_entities e ON e.id = te.entity_id WHERE te.thread_id = ? ORDER BY te.weight DESC,"
             " e.mention_count DESC",
             {id});
  }
  void entity_detail(const std::string& id) {
    db.query_one("SELECT * FROM kg_entities WHERE id = ?", {id});
    db.query("SELECT alias, alias_type FROM kg_entity_aliases WHERE entity_id = ?", {id});
    // The limit of 20 also bounds the title lookups; without it e-0 would need one for each of its
    // associations.
    for (const auto& row : db.query("SELECT content_type, content_id, relationship, confidence, context_snippet"
                                    " FROM kg_content_entities WHERE entity_id = ? ORDER BY content_date DESC LIMIT 20",
                                    {id}))
      title(row["content_id"].as_text());
    db.query("SELECT t.id, t.name, t.status, te.weight FROM kg_thread_entities te JOIN kg_threads t"
             " ON t.id = te.thread_id WHERE te.entity_id = ? ORDER BY te.weight DESC",
             {id});
    // An edge is stored once, with a source and a target, so both columns are searched and CASE
    // picks the far end; ?1 lets one bound id serve all three places. The limit applies before the
    // join, so at most ten names are looked up, and the outer ORDER BY is needed because a join
    // does not promise to keep the inner order.
    db.query("SELECT e.id, e.name, e.entity_type, r.evidence_count FROM (SELECT CASE WHEN source_entity_id = ?1"
             " THEN target_entity_id ELSE source_entity_id END AS other, evidence_count FROM kg_entity_relationships"
             " WHERE (source_entity_id = ?1 OR target_entity_id = ?1) AND relationship_type = 'co_occurs'"
             " ORDER BY evidence_count DESC LIMIT 10) r JOIN kg_entities e ON e.id = r.other"
             " ORDER BY r.evidence_count DESC",
             {id});
  }
  void connections() {
    // The innermost query keeps only entities in more than one thread, as the others cannot
    // connect anything. Comparing rowids yields each pair of threads once, and row_number ranks
    // the shared entities of a pair by mentions so that the outer query can keep five. Here 400
    // pairs with ten shared entities each give 2,000 rows.
    db.query("SELECT * FROM (SELECT ta.rowid AS so, tb.rowid AS tor, ta.id, tb.id, ta.entity_count, tb.entity_count,"
             " e.name, e.entity_type, row_number() OVER (PARTITION BY ta.rowid, tb.rowid ORDER BY e.mention_count DESC,"
             " e.rowid) AS rank FROM (SELECT entity_id FROM kg_thread_entities GROUP BY entity_id HAVING count(*) > 1) s"
             " JOIN kg_thread_entities a ON a.entity_id = s.entity_id JOIN kg_threads ta ON ta.id = a.thread_id"
             " JOIN kg_thread_entities b ON b.entity_id = a.entity_id AND b.thread_id != a.thread_id"
             " JOIN kg_threads tb ON tb.id = b.thread_id AND tb.rowid > ta.rowid JOIN kg_entities e ON e.id = a.entity_id"
             " WHERE ta.status IN ('active', 'dormant') AND tb.status IN ('active', 'dormant'))"
             " WHERE rank <= 5 ORDER BY so, tor, rank");
  }
  void inspector() {
    db.query_one("SELECT value FROM kg_processing_state WHERE key = 'kg_activated'");
    db.query("SELECT content_type, count(DISTINCT content_id) FROM kg_content_entities"
             " WHERE content_type IN ('note', 'read', 'find', 'task', 'event') GROUP BY content_type");
    for (const auto& row : db.query("SELECT id FROM kg_threads WHERE status IN ('active', 'dormant')"
                                    " ORDER BY intensity_score DESC LIMIT 20"))
      db.query("SELECT e.name, e.entity_type, e.mention_count FROM kg_thread_entities te JOIN kg_entities e"
               " ON e.id = te.entity_id WHERE te.thread_id = ? ORDER BY e.mention_count DESC LIMIT 8",
               {row["id"].as_text()});
    db.query("SELECT name, entity_type, mention_count FROM kg_entities ORDER BY mention_count DESC LIMIT 15");
    db.query_one("SELECT count(*) FROM kg_user_feedback");
    db.query_one("SELECT (SELECT count(*) FROM kg_entity_relationships WHERE relationship_type = 'co_occurs'),"
                 " (SELECT count(DISTINCT entity_id) FROM kg_feedback_adjustments WHERE weight_multiplier < 1.0)");
    db.query_one("SELECT tokens_used, calls_count FROM kg_api_budget WHERE date = date('now', 'localtime')");
  }
  void annotations(const std::string& note) {
    // The subquery counts the distinct items of each annotated entity over the whole store. note-0
    // comes up only at rows divisible by 10,000, which are divisible by 50 too, so its
    // associations all name e-0 and the count runs over the largest set there is.
    const auto rows = db.query(
        "SELECT ce.entity_id, e.name, e.entity_type, (SELECT count(*) FROM (SELECT DISTINCT content_type, content_id"
        " FROM kg_content_entities WHERE entity_id = ce.entity_id)) AS n FROM kg_content_entities ce"
        " JOIN kg_entities e ON e.id = ce.entity_id WHERE ce.content_type = 'note' AND ce.content_id = ?"
        " ORDER BY ce.rowid",
        {note});
    db.query_one("SELECT value FROM kg_processing_state WHERE key = 'leiden_last_run'");
  }
};

void report_in_process(const char* what, int iterations, const std::function<void()>& service_call,
                       const std::function<void()>& raw) {
  const double ours = median(timed(iterations, service_call));
  const double sql = median(timed(iterations, raw));
  std::printf("%s: service p50 %.3f ms, same SQL p50 %.3f ms, ratio %.2f; bar 3x: %s\n", what, ours, sql, ours / sql,
              ours <= 3 * sql ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"Knowledge-graph route reads against the same SQL run directly"};
  Shape shape;
  int iterations = 50;
  std::string only;  // one view by name, for profiling it alone
  cli.add_option("--iterations", iterations)->capture_default_str();
  cli.add_option("--only", only, "run only the in-process comparison of this view (\"thread list\", ...)");
  CLI11_PARSE(cli, argc, argv);

  // Declared before the server, the client and the connection, so it is destroyed after them.
  const BenchHome home("kg-routes");
  {
    auto db = zoral::database::get_connection();
    // Without this transaction each of the roughly 414,000 inserts would be a commit of its own.
    zoral::database::Transaction transaction(*db);
    generate(*db, shape);
    db->execute("UPDATE kg_processing_state SET value = 'true' WHERE key = 'kg_activated'");
    transaction.commit();
    // Run once the tables are full, so that the planner's statistics describe the data the views
    // query.
    db->execute("ANALYZE");
  }

  AppServer server;
  KeepAliveClient client(server.port());
  auto direct = zoral::database::get_connection();
  RawViews raw{*direct};
  namespace kg = zoral::kg;
  const std::string largest = "t-0", most_mentioned = "e-0", item = "note-0";
  // The lambdas capture locals of main by reference. The paths are owned strings because the route
  // list further down keeps pointers into them.
  const struct {
    const char* what;
    std::string path;
    std::function<void()> service, sql;
  } cases[] = {
      {"status", "/api/kg/status", [&] { kg::get_status(*direct); }, [&] { raw.status(); }},
      {"thread list", "/api/kg/threads", [&] { kg::list_threads(*direct, "active", 50); }, [&] { raw.thread_list(); }},
      {"largest thread", "/api/kg/threads/" + largest, [&] { kg::get_thread_detail(*direct, largest); },
       [&] { raw.thread_detail(largest); }},
      {"most mentioned entity", "/api/kg/entities/" + most_mentioned,
       [&] { kg::get_entity_detail(*direct, most_mentioned); }, [&] { raw.entity_detail(most_mentioned); }},
      {"connections", "/api/kg/threads/connections", [&] { kg::get_thread_connections(*direct); },
       [&] { raw.connections(); }},
      {"inspector", "/api/kg/inspector", [&] { kg::get_inspector(*direct); }, [&] { raw.inspector(); }},
      {"annotations", "/api/kg/entity-annotations/note/" + item,
       [&] { kg::get_entity_annotations(*direct, "note", item); }, [&] { raw.annotations(item); }},
  };
  // The name given with --only must match exactly; with an unknown one no comparison runs.
  for (const auto& c : cases)
    if (only.empty() || only == c.what) report_in_process(c.what, iterations, c.service, c.sql);
  if (!only.empty()) return 0;

  const double connections = median(timed(iterations, [&] { kg::get_thread_connections(*direct); }));
  std::printf("connections over %d active threads: p50 %.3f ms; bar under 100 ms: %s\n", shape.threads, connections,
              connections < 100 ? "met" : "MISSED");

  // Measured in the same run because the HTTP bars start from this round trip.
  const double health = median(timed(iterations, [&] { client.get("/api/health"); }));
  std::printf("health round trip: p50 %.3f ms\n", health);
  std::vector<RouteCase> routes;
  // Iterating by reference matters here: c_str() then points into cases, which lives until main
  // ends, whereas a copy of the case would leave the pointer dangling.
  for (const auto& c : cases) routes.push_back({c.path.c_str(), c.sql});
  report_routes(client, routes, health, iterations, 1e9);
  server.stop();
  return 0;
}
