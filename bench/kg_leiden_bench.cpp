// Community detection and thread writing on a generated store of 20,000 entities in 500 planted
// groups of 40 (plus 5 hubs), 100,000 notes linked to 4 entities of their group each, 200,000
// co-occurrence edges (mostly within groups) and 1,000 entities with global feedback:
// (1) build_cooccurrence_graph against raw SQL reading the same rows (bar: at most 2x);
// (2) our Leiden call against the Python binding of the same library (bench/leiden_peer.py, run
//     with /usr/bin/python3) on the exported graph: same CPM objective, resolution, randomness,
//     iterations and initial membership, 5 random seeds each (bars: median weighted modularity
//     within 1 %, median wall time no worse than the peer's call);
// (3) reconciling and applying the 500 new threads with their ~100,000 content rows against a
//     bare insert of the same rows (bar: at most 3x), with the peak resident growth (bar: < 256 MB).
// Writes a throw-away store in a temporary folder; no network.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "bench_store.hpp"
#include "config/resources.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "kg/communities.hpp"
#include "kg/graph.hpp"
#include "kg/graph_library.hpp"
#include "kg/threads.hpp"
#include "log/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using zoral::database::Connection;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes a copy, so sorting leaves the caller's samples in order. Needs at least one value. Five
// samples give the third smallest; an even count gives the upper of the two middle values, not
// their mean.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

// VmHWM or VmRSS of this process, in MiB.
double status_mib(const std::string& field) {
  // A line reads like "VmRSS:   262144 kB"; stod skips the blanks and stops at the unit, and
  // dividing by 1024 gives 256 MiB. A field that is not found gives 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0.0;
}

// Resets the peak resident size to the current one.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The defaults make hubs stand out: a group has 100,000 / 500 = 200 notes, each linking 4 of its
// 40 members, so an ordinary entity appears in about 20 notes, while a hub share of 0.35 puts each
// hub in about 35,000.
struct Shape {
  int groups = 500;
  int group_size = 40;
  int hubs = 5;
  int notes = 100000;
  int links_per_note = 4;
  double hub_share = 0.35;
  int edges = 200000;
  int feedback = 1000;
};

// The fixed width matters: edges() compares the first four characters to tell groups apart, and
// planted_seed reads the group back from characters 1 to 3. Both hold for group numbers up to 999;
// e007-03 is member 3 of group 7.
std::string entity_id(int group, int member) { return fmt::format("e{:03d}-{:02d}", group, member); }

// Fills the store through prepared statements. All steps draw from one engine with a fixed seed,
// so changing the order or number of draws in one step changes the data of the later ones. The
// database and shape are held by reference and must outlive the generator; the caller supplies the
// transaction.
class Generator {
 public:
  Generator(SQLite::Database& db, const Shape& shape) : db_(db), shape_(shape) {}

  void run() {
    entities();
    notes_and_links();
    edges();
    feedback();
  }

 private:
  void entities() {
    SQLite::Statement insert(db_, "INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count)"
                                  " VALUES (?, ?, lower(?), 'topic', ?)");
    // The reset after each run is needed before SQLite accepts new bindings on the same statement.
    auto add = [&](const std::string& id) {
      insert.bind(1, id);
      insert.bind(2, "Topic " + id);
      insert.bind(3, id);
      insert.bind(4, static_cast<int>(rng_() % 100));
      insert.exec();
      insert.reset();
    };
    for (int g = 0; g < shape_.groups; ++g)
      for (int m = 0; m < shape_.group_size; ++m) add(entity_id(g, m));
    for (int h = 0; h < shape_.hubs; ++h) add(fmt::format("hub-{}", h));
  }

  void notes_and_links() {
    SQLite::Statement note(db_, "INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, 'text', ?, ?)");
    SQLite::Statement link(db_, "INSERT OR IGNORE INTO kg_content_entities (content_type, content_id, entity_id,"
                                " relationship) VALUES ('note', ?, ?, 'mentions')");
    std::uniform_real_distribution<double> share(0.0, 1.0);
    for (int i = 0; i < shape_.notes; ++i) {
      const auto id = fmt::format("n{:06d}", i);
      const auto date = fmt::format("2025-{:02d}-{:02d}", 1 + i % 12, 1 + i % 28);
      note.bind(1, id);
      note.bind(2, "Note " + id);
      note.bind(3, date);
      note.bind(4, date + "T09:00:00Z");
      note.exec();
      note.reset();
      // Notes go round the groups in turn: note 1234 belongs to group 234.
      const int group = i % shape_.groups;
      // The set drops repeated draws, so the loop runs until four distinct members are found. It
      // ends only if the group has at least links_per_note members.
      std::set<int> members;
      while (static_cast<int>(members.size()) < shape_.links_per_note)
        members.insert(static_cast<int>(rng_() % static_cast<unsigned>(shape_.group_size)));
      std::vector<std::string> linked;
      for (const int m : members) linked.push_back(entity_id(group, m));
      // Each hub is drawn independently, which adds 5 × 0.35 = 1.75 links per note on average to
      // the four from the group, or about 575,000 links in all.
      for (int h = 0; h < shape_.hubs; ++h)
        if (share(rng_) < shape_.hub_share) linked.push_back(fmt::format("hub-{}", h));
      for (const auto& entity : linked) {
        link.bind(1, id);
        link.bind(2, entity);
        link.exec();
        link.reset();
      }
    }
  }

  void edges() {
    SQLite::Statement insert(db_, "INSERT OR IGNORE INTO kg_entity_relationships (source_entity_id, target_entity_id,"
                                  " relationship_type, strength, evidence_count) VALUES (?, ?, 'co_occurs', ?, 1)");
    std::uniform_real_distribution<double> strength(0.5, 3.0);
    int stored = 0;
    auto add = [&](const std::string& a, const std::string& b) {
      // Ordering the two ids makes (a, b) and (b, a) the same row, so a pair drawn both ways is
      // not stored as two different edges.
      insert.bind(1, std::min(a, b));
      insert.bind(2, std::max(a, b));
      insert.bind(3, strength(rng_));
      // exec returns the number of rows changed, which is 0 for an ignored insert; stored
      // therefore counts rows present, not attempts, and the loops below rely on that.
      stored += insert.exec();
      insert.reset();
    };
    // (200,000 − 5,000) / 500 = 390 edges per group. A group of 40 has 40 × 39 / 2 = 780 distinct
    // pairs, so about half of them are used; a figure above the number of pairs could not be
    // reached with distinct edges, and the loop below would not end.
    const int per_group = (shape_.edges - shape_.edges / 40) / shape_.groups;  // 97.5 % within groups
    for (int g = 0; g < shape_.groups; ++g)
      for (int placed = stored + per_group; stored < placed;) {
        const int a = static_cast<int>(rng_() % static_cast<unsigned>(shape_.group_size));
        const int b = static_cast<int>(rng_() % static_cast<unsigned>(shape_.group_size));
        if (a != b) add(entity_id(g, a), entity_id(g, b));
      }
    // At most 5 × 20 = 100 edges touch a hub; repeated pairs may leave fewer.
    for (int h = 0; h < shape_.hubs; ++h)
      for (int k = 0; k < 20; ++k) add(fmt::format("hub-{}", h), random_entity());
    // Tops the store up to exactly the requested number, here about 4,900 edges after 195,000
    // within groups and up to 100 at hubs. Pairs with the same group prefix are skipped, so these
    // edges all cross groups.
    while (stored < shape_.edges) {
      const auto a = random_entity(), b = random_entity();
      if (a.substr(0, 4) != b.substr(0, 4)) add(a, b);
    }
  }

  void feedback() {
    SQLite::Statement insert(db_, "INSERT OR IGNORE INTO kg_feedback_adjustments (content_type, content_id, entity_id,"
                                  " thread_id, weight_multiplier) VALUES ('note', ?, ?, ?, ?)");
    for (int i = 0; i < shape_.feedback; ++i) {
      // Uses the same id format as notes_and_links, so each row refers to a stored note as long as
      // there are no more feedback rows than notes.
      insert.bind(1, fmt::format("n{:06d}", i));
      insert.bind(2, random_entity());
      // Every fifth row belongs to a thread and the others have a NULL thread, so 800 of the 1,000
      // rows pass the "thread_id IS NULL" filter in raw_graph_reads. NULL is bound explicitly
      // because a reset keeps earlier bindings, and "some-thread" would otherwise carry over to
      // the next row.
      if (i % 5 == 0)
        insert.bind(3, "some-thread");
      else
        insert.bind(3);
      insert.bind(4, i % 2 == 0 ? 0.5 : 0.25);
      insert.exec();
      insert.reset();
    }
  }

  std::string random_entity() {
    return entity_id(static_cast<int>(rng_() % static_cast<unsigned>(shape_.groups)),
                     static_cast<int>(rng_() % static_cast<unsigned>(shape_.group_size)));
  }

  SQLite::Database& db_;
  const Shape& shape_;
  // A constant seed makes repeated runs of the same build measure the same store.
  std::mt19937_64 rng_{20260101};
};

// The rows build_cooccurrence_graph reads, stepped through by plain statements.
double raw_graph_reads(SQLite::Database& db) {
  const auto start = Clock::now();
  // Collects something from each row, so that the column values are really fetched and the work
  // has a result.
  double sink = 0;
  for (const char* sql : {
           "SELECT COUNT(*) FROM (SELECT DISTINCT content_type, content_id FROM kg_content_entities)",
           "SELECT entity_id, COUNT(*) FROM (SELECT DISTINCT entity_id, content_type, content_id FROM kg_content_entities)"
           " GROUP BY entity_id",
           "SELECT entity_id, MIN(weight_multiplier) FROM kg_feedback_adjustments WHERE thread_id IS NULL"
           " GROUP BY entity_id",
           "SELECT source_entity_id, target_entity_id, strength FROM kg_entity_relationships"
           " WHERE relationship_type = 'co_occurs'",
       }) {
    SQLite::Statement statement(db, sql);
    while (statement.executeStep()) {
      sink += static_cast<double>(statement.getColumn(0).size());
      if (statement.getColumnCount() > 1) sink += statement.getColumn(1).getDouble();
    }
  }
  // The sum of sizes, counts, strengths and multipliers is not negative, so nothing is printed;
  // the test only gives sink a use that the compiler has to respect.
  if (sink < 0) std::printf("?");
  return seconds_since(start);
}

// The two sides alternate within each round, so a change in machine load touches both. The clock
// is read while the built graph is still alive, which keeps its destruction out of the figure.
// Needs at least one round for the medians.
void bench_graph_build(Connection& connection, int rounds) {
  std::vector<double> ours, raw;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    const auto built = zoral::kg::build_cooccurrence_graph(connection);
    ours.push_back(seconds_since(start));
    raw.push_back(raw_graph_reads(connection.raw()));
    if (i == 0)
      std::printf("graph: %zu vertices, %zu edges, %zu hubs excluded\n", built.graph.vertex_count(),
                  built.graph.edge_count(), built.hub_entities.size());
  }
  std::printf("graph build: median %.1f ms, raw SQL reading the same rows %.1f ms: %.2fx (bar: <= 2x)\n",
              1000 * median(ours), 1000 * median(raw), median(ours) / median(raw));
}

// The planted groups as the previous partition, a fifth of the entities left out as if new.
std::vector<std::int64_t> planted_seed(const zoral::kg::WeightedGraph& graph) {
  std::vector<std::int64_t> seed;
  // Starts far above the three-digit group numbers, so an entity treated as new gets a community
  // of its own and cannot fall into a planted one.
  std::int64_t fresh = 1000000;
  for (std::size_t v = 0; v < graph.vertex_count(); ++v) {
    const auto& id = graph.entity_ids[v];
    // Vertices 0, 5, 10 and so on count as new; the others take their group, 7 for e007-03. This
    // relies on the graph holding no hub vertices: "hub-3" would pass "ub-" to stoll, which
    // throws.
    seed.push_back(v % 5 == 0 ? ++fresh : std::stoll(id.substr(1, 3)));
  }
  std::map<std::int64_t, std::int64_t> renumbered;  // the library takes 0..k-1
  // Labels are numbered by first appearance: emplace leaves a known key alone and returns its
  // number, while a new key gets the map's size before the insertion. 1000001, 0, 0, 0, 0,
  // 1000002, 0 becomes 0, 1, 1, 1, 1, 2, 1.
  for (auto& value : seed) value = renumbered.emplace(value, static_cast<std::int64_t>(renumbered.size())).first->second;
  return seed;
}

void export_graph(const fs::path& file, const zoral::kg::WeightedGraph& graph, double resolution,
                  const std::vector<std::int64_t>& seed) {
  nlohmann::json edges = nlohmann::json::array();
  // Endpoints are stored flat, edge j at positions 2j and 2j + 1, and the weights are exported in
  // their own order; edges must keep the graph's order so that each stays beside its weight.
  for (std::size_t j = 0; j < graph.edge_count(); ++j) edges.push_back({graph.endpoints[2 * j], graph.endpoints[2 * j + 1]});
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the peer is started on it.
  std::ofstream(file) << nlohmann::json{{"vertices", graph.vertex_count()}, {"resolution", resolution},
                                        {"seed", seed}, {"edges", edges}, {"weights", graph.weights}}
                             .dump();
}

nlohmann::json run_peer(const std::string& peer, const fs::path& exported) {
  // The trailing 1 to 5 are the random seeds, the same ones bench_leiden uses for our runs.
  const auto command = fmt::format("/usr/bin/python3 {} {} 1 2 3 4 5", peer, exported.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) output += buffer;
  // With exceptions turned off, empty or malformed output yields a discarded value instead of
  // throwing; the caller detects it with is_object.
  return nlohmann::json::parse(output, nullptr, false);
}

// Both sides get the same graph, resolution and initial membership, and each is judged by the
// median of its five seeds. Only the leiden_membership call lies inside our timing; modularity is
// computed after the clock has been read.
void bench_leiden(Connection& connection, const std::string& peer, const fs::path& folder) {
  const auto graph = zoral::kg::build_cooccurrence_graph(connection).graph;
  const double resolution = zoral::kg::compute_adaptive_resolution(graph);
  const auto seed = planted_seed(graph);
  std::vector<double> times, modularities;
  std::size_t communities = 0;
  for (std::uint64_t rng = 1; rng <= 5; ++rng) {
    const auto start = Clock::now();
    const auto membership = zoral::kg::leiden_membership(graph, {resolution, seed, rng});
    times.push_back(seconds_since(start));
    modularities.push_back(zoral::kg::weighted_modularity(graph, membership));
    // Labels count from 0, so the highest plus one is the number of communities. The value is
    // overwritten in each round, so the report shows that of the last seed.
    communities = static_cast<std::size_t>(*std::ranges::max_element(membership) + 1);
  }
  const auto exported = folder / "graph.json";
  export_graph(exported, graph, resolution, seed);
  const auto answer = run_peer(peer, exported);
  // Without an answer only this comparison is given up; main goes on to the thread pass.
  if (!answer.is_object()) {
    std::printf("leiden: peer did not answer (is python3-igraph installed?)\n");
    return;
  }
  std::vector<double> peer_times, peer_modularities;
  for (const auto& run : answer["runs"]) {
    peer_times.push_back(run["seconds"].get<double>());
    peer_modularities.push_back(run["modularity"].get<double>());
  }
  const double ours_q = median(modularities), peer_q = median(peer_modularities);
  // The gap is taken without sign and relative to the peer: 0.900 against 0.904 would print 0.442
  // %.
  std::printf("leiden (resolution %.4f, %zu communities): median modularity %.5f, peer (binding %s) %.5f:"
              " %.3f%% apart (bar: within 1%%)\n",
              resolution, communities, ours_q, answer["version"].get<std::string>().c_str(), peer_q,
              100.0 * std::abs(ours_q - peer_q) / std::abs(peer_q));
  std::printf("leiden: median %.1f ms, peer's community_leiden call %.1f ms: %.2fx (bar: <= 1x)\n",
              1000 * median(times), 1000 * median(peer_times), median(times) / median(peer_times));
}

// Holds the written rows in memory, so that bare_insert can replay them without timing any reads.
// Each inner vector is one row's values in column order.
struct ThreadRows {
  std::vector<std::vector<zoral::database::Value>> threads, entities, content;
};

ThreadRows read_thread_rows(Connection& connection) {
  ThreadRows rows;
  auto collect = [&](const char* sql, std::vector<std::vector<zoral::database::Value>>& into) {
    for (const auto& row : connection.query(sql)) {
      std::vector<zoral::database::Value> values;
      // Names are dropped here, and bare_insert binds by position; the column lists of the SELECTs
      // below and of its INSERTs must therefore stay in the same order.
      for (const auto& [name, value] : row) values.push_back(value);
      into.push_back(std::move(values));
    }
  };
  collect("SELECT id, name, status, content_count, entity_count, first_activity_at, last_activity_at,"
          " parent_thread_id FROM kg_threads", rows.threads);
  collect("SELECT id, thread_id, entity_id FROM kg_thread_entities", rows.entities);
  collect("SELECT id, thread_id, content_type, content_id, relevance_score, content_date FROM kg_thread_content",
          rows.content);
  return rows;
}

// Empties the three tables and writes the same rows back, so the connection's store must already
// have been copied into rows. Content and entity rows are deleted before the threads they name,
// and inserted after them.
double bare_insert(Connection& connection, const ThreadRows& rows) {
  connection.exec_script("DELETE FROM kg_thread_content; DELETE FROM kg_thread_entities; DELETE FROM kg_threads;");
  // Started after the deletion and read after the commit, so the figure covers the inserts and
  // their commit but not the clearing.
  const auto start = Clock::now();
  zoral::database::Transaction transaction(connection);
  for (const auto& [sql, table] : {std::pair{"INSERT INTO kg_threads (id, name, status, content_count, entity_count,"
                                             " first_activity_at, last_activity_at, parent_thread_id)"
                                             " VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                                             &rows.threads},
                                   {"INSERT INTO kg_thread_entities (id, thread_id, entity_id) VALUES (?, ?, ?)",
                                    &rows.entities},
                                   {"INSERT INTO kg_thread_content (id, thread_id, content_type, content_id,"
                                    " relevance_score, content_date) VALUES (?, ?, ?, ?, ?, ?)",
                                    &rows.content}})
    for (const auto& values : *table) connection.execute(sql, values);
  transaction.commit();
  return seconds_since(start);
}

// Times detection apart from the thread writing, then replays the written rows through bare_insert
// as the reference. Memory is measured over the writing alone.
void bench_thread_pass(Connection& connection) {
  auto start = Clock::now();
  auto result = zoral::kg::run_leiden(connection, {7});
  const double detection = seconds_since(start);
  // Detection may have pushed the peak higher than the writing does; without the reset, its memory
  // would be counted as growth of the step below. The current size is read next as the baseline.
  reset_peak_resident();
  const double resident = status_mib("VmRSS");
  start = Clock::now();
  // Hub entities were left out of the graph and so have no community from detection; they are
  // handed to the communities first, because the reconciliation works from the same
  // result.communities.
  zoral::kg::assign_hub_entities_to_threads(connection, result.communities, result.hub_entities);
  auto actions = zoral::kg::reconcile_communities(connection, result.communities);
  zoral::kg::apply_thread_actions(connection, actions);
  const double applied = seconds_since(start);
  // Read before read_thread_rows, whose in-memory copy of about 100,000 rows would otherwise raise
  // the peak.
  const double peak_growth = status_mib("VmHWM") - resident;
  const auto rows = read_thread_rows(connection);
  const double bare = bare_insert(connection, rows);
  std::printf("pass: detection %.2f s; %zu threads with %zu entity and %zu content rows reconciled and written in"
              " %.2f s, bare insert of the same rows %.2f s: %.2fx (bar: <= 3x)\n",
              detection, rows.threads.size(), rows.entities.size(), rows.content.size(), applied, bare, applied / bare);
  std::printf("pass: peak resident growth %.1f MiB (bar: < 256 MB)\n", peak_growth);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Community detection and thread writing benchmark"};
  Shape shape;
  int rounds = 5;
  std::string peer = (zoral::config::project_root() / "bench" / "leiden_peer.py").string();
  app.add_option("--rounds", rounds, "graph builds timed");
  app.add_option("--peer", peer, "the peer script");
  CLI11_PARSE(app, argc, argv);
  zoral::log::configure();
  // Drops info and debug lines, which would mix with the figures and add output work to the timed
  // steps.
  spdlog::set_level(spdlog::level::warn);

  const auto home = zoral::bench::fresh_home("kg-leiden");
  // The home has to be set before init_db, so that the schema and everything generated land in the
  // throw-away folder.
  zoral::bench::use_home(home);
  zoral::database::init_db(zoral::app::migrations_folder());
  {
    auto connection = zoral::database::get_connection();
    const auto start = Clock::now();
    // One transaction spans the whole generation, since Generator opens none itself and separate
    // commits for each row would dominate the time.
    SQLite::Transaction transaction(connection->raw());
    Generator(connection->raw(), shape).run();
    transaction.commit();
    // Follows the commit, so that the planner has statistics for the filled tables before anything
    // is measured. Its time is part of the printed generation time.
    connection->raw().exec("ANALYZE");
    std::printf("store: %d entities in %d groups + %d hubs, %d notes, %d edges, generated in %.1f s\n",
                shape.groups * shape.group_size, shape.groups, shape.hubs, shape.notes, shape.edges,
                seconds_since(start));
  }
  {
    auto connection = zoral::database::get_connection();
    bench_graph_build(*connection, rounds);
    bench_leiden(*connection, peer, home);
    // Runs last because it writes, deletes and reinserts thread rows, while the two benchmarks
    // before it need only the generated store.
    bench_thread_pass(*connection);
  }
  // The blocks above have ended, so their connections have been released by now; idle ones are
  // closed before the folder with the database is removed.
  zoral::database::close_idle_connections();
  fs::remove_all(home);
  return 0;
}
