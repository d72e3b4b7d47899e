// Vector search and the side panel over a generated store: 768-d stored vectors with planted near
// neighbours (clusters of ten), 400 characters of chunk text each, notes and reads behind them,
// 20,000 entity links and 500 threads. Prints, from one run: memcpy bandwidth of a buffer as large
// as the vectors, the rate of merely stepping the rows through SQLite, find_similar_numpy's rate
// (warm median and the first call after a write), the resident memory that first call adds (the
// process's copy of the vectors), get_content_context's p50 against its other statements run
// directly, and peak RSS. --answers writes the top-k answers that
// bench/vector_reference.py checks against a brute-force numpy reference over the same file.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"
#include "services/index/fts.hpp"
#include "services/search/related.hpp"
#include "services/search/vectors.hpp"

namespace {

namespace fs = std::filesystem;
namespace search = zoral::services::search;
using zoral::bench::insert_rows;
using zoral::bench::report_bar;
using Clock = std::chrono::steady_clock;

// The figures count a vector as 768 floats, 3,072 bytes. These constants shape the generated rows,
// but the cached store's folder is named by the vector count alone, so a changed constant takes
// effect only once the old folder is gone.
constexpr int kDimensions = 768;
constexpr int kClusterSize = 10;
constexpr int kEntities = 2000;
constexpr int kLinks = 20000;
constexpr int kThreads = 500;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its argument by value because sorting reorders it. Needs at least one value; for an even
// count it answers the upper of the two middle ones, so 20 times give the eleventh smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median seconds of `calls` runs of `work`.
double median_seconds(int calls, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    work();
    times.push_back(seconds_since(start));
  }
  return median(times);
}

// Linux lists VmRSS in kB: substr(6) drops the label, stod skips the blanks and stops before the
// unit, and the division gives units of 1,048,576 bytes. Answers 0 where the line or the file is
// absent.
double resident_mb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// ru_maxrss is in kB on Linux and is a high-water mark: it never falls when memory is freed, so
// the moment of the call decides which work it covers.
long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Every fifth row belongs to a read, the others to notes: row 1234 is note-1234 and row 1235 is
// read-1235. generate() numbers its reads in steps of five to match.
std::string content_type_of(int i) { return i % 5 == 0 ? "read" : "note"; }
std::string content_id_of(int i) { return fmt::format("{}-{}", content_type_of(i), i); }

// Cluster centres plus small noise: each row's nearest neighbours are the rest of its cluster.
class PlantedVectors {
 public:
  explicit PlantedVectors(unsigned seed) : random_(seed) {}
  // Call it with i rising from 0: the centre is drawn anew only at multiples of ten and kept for
  // the nine rows after. Rows 1230 to 1239 thus share one centre. Centre components have variance
  // 1 and the noise 0.09, so two rows of a cluster have a cosine near 1 / 1.09 = 0.92, rows of
  // different clusters one near 0.
  std::vector<double> next(int i) {
    if (i % kClusterSize == 0) {
      centre_.assign(kDimensions, 0);
      for (auto& c : centre_) c = normal_(random_);
    }
    // The noise goes on a copy; added to centre_ itself it would pile up from row to row and the
    // cluster would drift apart.
    std::vector<double> vector = centre_;
    for (auto& c : vector) c += 0.3 * normal_(random_);
    return vector;
  }

 private:
  std::mt19937 random_;
  std::normal_distribution<double> normal_;
  std::vector<double> centre_;
};

// Adds whole words until there are at least 400 characters, then cuts to exactly 400, so the last
// word may be broken. The number of draws varies with the word lengths.
std::string chunk_text(std::mt19937& random) {
  static const std::vector<std::string> words = {"budget", "review",  "launch",  "design",  "travel", "garden",
                                                 "recipe", "meeting", "invoice", "project", "family", "music"};
  std::string text;
  while (text.size() < 400) text += words[random() % words.size()] + ' ';
  return text.substr(0, 400);
}

// Fills an empty, migrated store. The seeds are fixed, so a rebuild with the same library gives
// the same data. Vectors draw from their own generator: a change to the texts or links leaves them
// as they were, while a change in the order of the other inserts alters whatever is drawn from
// `random` after it.
void generate(zoral::database::Connection& connection, int vectors) {
  SQLite::Database& db = connection.raw();
  std::mt19937 random(7);
  PlantedVectors planted(11);
  // One transaction spares a disk sync per row, and an exception before the commit rolls all of
  // the rows back.
  SQLite::Transaction transaction(db);
  // At least 100,000 notes even for a small store, because the links and thread contents below
  // pick note numbers up to 99,999 whatever the vector count.
  insert_rows(
      db, "INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, ?, '2026-01-05', '2026-01-05T09:00:00Z')",
      std::max(vectors, 100000), [&](SQLite::Statement& s, int i) {
        s.bind(1, fmt::format("note-{}", i));
        s.bind(2, fmt::format("Note {}", i));
        s.bind(3, "<p>" + chunk_text(random) + "</p>");
      });
  insert_rows(db, "INSERT INTO reads (id, url, title, summary) VALUES (?, ?, ?, ?)", vectors / 5,
              [&](SQLite::Statement& s, int i) {
                // The ids run 0, 5, 10 and so on, the row numbers that content_type_of() calls
                // reads.
                s.bind(1, fmt::format("read-{}", i * 5));
                s.bind(2, fmt::format("https://example.com/{}", i));
                s.bind(3, fmt::format("Read {}", i));
                s.bind(4, chunk_text(random));
              });
  insert_rows(
      db,
      "INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding) VALUES (?, ?, 0, ?, ?)",
      vectors, [&](SQLite::Statement& s, int i) {
        const auto blob = search::embedding_to_blob(planted.next(i));
        s.bind(1, content_type_of(i));
        s.bind(2, content_id_of(i));
        s.bind(3, chunk_text(random));
        s.bind(4, blob.data(), static_cast<int>(blob.size()));
      });
  insert_rows(
      db,
      "INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES (?, ?, ?, 'topic', ?)",
      kEntities, [&](SQLite::Statement& s, int i) {
        s.bind(1, fmt::format("entity-{}", i));
        s.bind(2, fmt::format("Entity {}", i));
        s.bind(3, fmt::format("entity {}", i));
        s.bind(4, static_cast<int>(random() % 50));
      });
  // Random picks can repeat a pair; OR IGNORE skips a row that breaks a unique key, so kLinks is
  // an upper bound, as are the 20 links of note-1.
  insert_rows(
      db,
      "INSERT OR IGNORE INTO kg_content_entities (content_type, content_id, entity_id, relationship, confidence)"
      " VALUES ('note', ?, ?, 'mentions', ?)",
      kLinks, [&](SQLite::Statement& s, int i) {
        // The side panel's note has the first 20 links.
        s.bind(1, fmt::format("note-{}", i < 20 ? 1 : static_cast<int>(random() % 100000)));
        s.bind(2, fmt::format("entity-{}", random() % kEntities));
        s.bind(3, static_cast<double>(random() % 100) / 100);
      });
  insert_rows(db, "INSERT INTO kg_threads (id, name, status, intensity_score) VALUES (?, ?, ?, ?)", kThreads,
              [&](SQLite::Statement& s, int i) {
                s.bind(1, fmt::format("thread-{}", i));
                s.bind(2, fmt::format("Thread {}", i));
                s.bind(3, i % 10 == 0 ? "dormant" : "active");
                s.bind(4, static_cast<double>(random() % 100) / 100);
              });
  // Twenty rows per thread by i / 20, except that rows 0, 1 and 2 go to threads 0, 1 and 2 for
  // note-1. Before repeats are dropped, thread-0 therefore has 18 rows, threads 1 and 2 have 21
  // each and the rest 20.
  insert_rows(db,
              "INSERT OR IGNORE INTO kg_thread_content (thread_id, content_type, content_id, relevance_score) VALUES "
              "(?, 'note', ?, ?)",
              kThreads * 20, [&](SQLite::Statement& s, int i) {
                // The side panel's note is in the first three threads.
                s.bind(1, fmt::format("thread-{}", i < 3 ? i : i / 20));
                s.bind(2, fmt::format("note-{}", i < 3 ? 1 : static_cast<int>(random() % 100000)));
                s.bind(3, static_cast<double>(random() % 100) / 100);
              });
  insert_rows(db, "INSERT OR IGNORE INTO kg_thread_entities (thread_id, entity_id) VALUES (?, ?)", kThreads * 5,
              [&](SQLite::Statement& s, int i) {
                s.bind(1, fmt::format("thread-{}", i / 5));
                s.bind(2, fmt::format("entity-{}", random() % kEntities));
              });
  transaction.commit();
  // The full-text index and the planner's statistics are built once, over the complete rows, after
  // the commit.
  zoral::services::index::rebuild_all_fts(connection);
  db.exec("ANALYZE");
  // In WAL mode this moves the log into the database file and empties it, so the first run, like
  // later ones, reads a settled file and not a long log.
  db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Answers the path of a ready store, generating it only if the folder lacks its "complete" marker.
// On a hit only the migrations run, through a temporary connection that is closed before the path
// is returned.
fs::path cached_store(const fs::path& cache, int vectors, const fs::path& migrations) {
  const fs::path folder = cache / fmt::format("zoral-vector-bench-{}", vectors);
  const fs::path file = folder / "zoral.db";
  if (fs::exists(folder / "complete")) {
    zoral::database::run_migrations(*zoral::database::open_connection(file), migrations);  // a store of an older build
    return file;
  }
  // Without the marker the folder may hold a half-built store from an interrupted run, so it is
  // emptied first. Only this subfolder goes, not the cache folder the user named.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const auto start = Clock::now();
  auto connection = zoral::database::open_connection(file);
  zoral::database::run_migrations(*connection, migrations);
  generate(*connection, vectors);
  // Must stay the last write: a marker set before generate() ends would pass off a partial store
  // as finished.
  std::ofstream(folder / "complete") << "ok\n";
  fmt::print("store of {} vectors generated in {:.1f} s\n", vectors, seconds_since(start));
  return file;
}

// The buffers are filled beforehand so that their pages are already mapped and the timing shows
// copying, not page faults. The empty asm claims to read the target, which keeps the compiler from
// dropping the copy.
double memcpy_seconds(std::size_t bytes) {
  std::vector<char> from(bytes, 1), to(bytes, 0);
  return median_seconds(5, [&] {
    std::memcpy(to.data(), from.data(), bytes);
    asm volatile("" : : "r"(to.data()) : "memory");
  });
}

// Steps the rows the scan reads and touches each vector, without decoding or scoring.
double step_seconds(zoral::database::Connection& connection, int calls) {
  return median_seconds(calls, [&] {
    unsigned sum = 0;
    connection.for_each_row("SELECT rowid, embedding FROM kg_embeddings", {},
                            [&](const zoral::database::RowView& row) { sum += row.blob(1)[0]; });
    // Uses the sum as far as the compiler can tell, so the reads of the blobs are not optimised
    // away. The sum may wrap; its value means nothing.
    asm volatile("" : : "r"(sum));
  });
}

// The row must exist, since the result is dereferenced unchecked: main's row 1234 needs a store of
// at least 1,235 vectors. The content id alone finds it because it includes the type. Shifting
// every seventh component, 110 of the 768, keeps the probe from being a plain copy of the stored
// vector.
std::vector<float> probe_of_row(zoral::database::Connection& connection, int row) {
  const auto found =
      connection.query_one("SELECT embedding FROM kg_embeddings WHERE content_id = ?", {content_id_of(row)});
  auto probe = search::blob_to_embedding((*found)["embedding"].as_blob());
  for (std::size_t i = 0; i < probe.size(); i += 7) probe[i] += 0.05F;
  return probe;
}

// Each hit becomes a four-element array, so a reader of the answers depends on this order of
// fields.
nlohmann::json hits_json(const std::vector<search::VectorHit>& hits) {
  auto list = nlohmann::json::array();
  for (const auto& hit : hits) list.push_back({hit.content_type, hit.content_id, hit.chunk_index, hit.similarity});
  return list;
}

// Writes six cases: the probe with k of 10 and 50, over all types and over reads only, then a
// stored item with both k. A cluster has ten rows, two of them reads, so k = 50 and the reads-only
// cases also test the ranking beyond the planted neighbours. The probe goes into the file so that
// the reference scores the same numbers.
void write_answers(zoral::database::Connection& connection, const std::vector<float>& probe, const fs::path& path) {
  nlohmann::json cases = nlohmann::json::array();
  for (std::size_t k : {10u, 50u})
    for (const std::optional<std::string>& type : {std::optional<std::string>(), std::optional<std::string>("read")}) {
      cases.push_back({{"probe", true},
                       {"k", k},
                       {"content_type", type ? nlohmann::json(*type) : nlohmann::json()},
                       {"hits", hits_json(search::find_similar_numpy(connection, probe, type, k))}});
    }
  // Row 1235 is read-1235, so these cases need at least 1,236 vectors. Here the query vector is
  // looked up by item and not passed in.
  for (std::size_t k : {10u, 50u})
    cases.push_back({{"probe", false},
                     {"k", k},
                     {"item", {content_type_of(1235), content_id_of(1235)}},
                     {"hits", hits_json(search::find_similar_by_stored_embedding(connection, content_type_of(1235),
                                                                                 content_id_of(1235), k))}});
  std::ofstream(path) << nlohmann::json{{"probe", probe}, {"cases", cases}}.dump() << '\n';
}

// The side panel's statements other than the vector scan, as raw SQL on the same connection.
double other_statements_seconds(zoral::database::Connection& connection, const std::string& id, int calls) {
  // Each statement with its parameters: the full-text one names its terms, the others the item.
  const std::vector<std::pair<std::string, zoral::database::Params>> statements = {
      {"SELECT t.* FROM kg_thread_content tc JOIN kg_threads t ON t.id = tc.thread_id WHERE tc.content_type = 'note'"
       " AND tc.content_id = ?1 AND t.status IN ('active', 'dormant') ORDER BY t.intensity_score DESC",
       {id}},
      {"SELECT e.*, ce.relationship, ce.confidence FROM kg_content_entities ce JOIN kg_entities e ON e.id = "
       "ce.entity_id"
       " WHERE ce.content_type = 'note' AND ce.content_id = ?1 ORDER BY ce.confidence DESC, e.mention_count DESC",
       {id}},
      {"SELECT content_type, content_id, COUNT(DISTINCT entity_id) AS shared FROM kg_content_entities WHERE entity_id "
       "IN"
       " (SELECT entity_id FROM kg_content_entities WHERE content_type = 'note' AND content_id = ?1)"
       " GROUP BY content_type, content_id ORDER BY shared DESC LIMIT 16",
       {id}},
      {"SELECT b.content_type, b.content_id FROM kg_thread_content a JOIN kg_thread_content b ON b.thread_id = "
       "a.thread_id"
       " WHERE a.content_type = 'note' AND a.content_id = ?1",
       {id}},
      {"SELECT n.id, bm25(notes_fts) AS rank FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid"
       " WHERE notes_fts MATCH '\"Entity 3\" OR \"Entity 7\"' AND n.is_deleted = 0 ORDER BY rank LIMIT 15",
       {}},
      {"SELECT t.id, t.name FROM kg_content_entities ce JOIN kg_thread_entities te ON te.entity_id = ce.entity_id"
       " JOIN kg_threads t ON t.id = te.thread_id WHERE ce.content_type = 'note' AND ce.content_id = ?1 LIMIT 5",
       {id}}};
  // One sample is all six statements in turn, so the result is the median of their sum, not a sum
  // of medians.
  return median_seconds(calls, [&] {
    for (const auto& [sql, params] : statements) connection.query(sql, params);
  });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Vector search and side-panel benchmark");
  int vectors = 100000, calls = 20;
  std::string cache = fs::temp_directory_path().string(), migrations = zoral::app::migrations_folder().string(), answers;
  app.add_option("--vectors", vectors, "Stored 768-d vectors");
  app.add_option("--calls", calls, "Calls per measured median");
  app.add_option("--cache", cache, "Folder that keeps the generated store between runs");
  app.add_option("--migrations", migrations, "The migrations folder");
  app.add_option("--answers", answers, "Write top-k answers here for bench/vector_reference.py");
  CLI11_PARSE(app, argc, argv);
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);

  const fs::path file = cached_store(cache, vectors, migrations);
  auto connection = zoral::database::open_connection(file);
  // At the default 100,000 vectors this is 307,200,000 bytes, the base of every GB/s figure below.
  const double vector_bytes = static_cast<double>(vectors) * kDimensions * sizeof(float);
  const auto probe = probe_of_row(*connection, 1234);

  // The first call after a write by another connection (which reads the vectors afresh), then warm calls.
  auto writer = zoral::database::open_connection(file);
  // Sets the text to itself: SQLite still counts it as a change, yet the content stays the same,
  // so the cached store can serve later runs and the answers do not move.
  writer->execute("UPDATE kg_embeddings SET chunk_text = chunk_text WHERE content_id = ?", {content_id_of(3)});
  const double resident_before = resident_mb();
  auto start = Clock::now();
  search::find_similar_numpy(*connection, probe);
  const double first_call = seconds_since(start);
  // Whatever else the call leaves resident, such as SQLite's page cache, is counted too.
  const double held_mb = resident_mb() - resident_before;
  const double scan = median_seconds(calls, [&] { search::find_similar_numpy(*connection, probe); });
  const double step = step_seconds(*connection, calls);
  // Read before the memcpy baseline, whose two buffers would otherwise be the peak.
  const long search_rss = peak_rss_mb();
  const double copy = memcpy_seconds(static_cast<std::size_t>(vector_bytes));
  fmt::print("{} vectors ({:.0f} MB of vector bytes)\n", vectors, vector_bytes / 1e6);
  fmt::print("memcpy of the same size:        {:8.2f} ms  {:6.2f} GB/s\n", copy * 1e3, vector_bytes / copy / 1e9);
  fmt::print("stepping the rows through SQLite: {:6.2f} ms  {:6.2f} GB/s\n", step * 1e3, vector_bytes / step / 1e9);
  // Rates are inverse to times, so the shares divide the baseline's time by the scan's: 40 ms of
  // stepping against a 20 ms scan prints 200%.
  fmt::print("find_similar_numpy k=10 (median): {:6.2f} ms  {:6.2f} GB/s  = {:.0f}% of stepping, {:.0f}% of memcpy\n",
             scan * 1e3, vector_bytes / scan / 1e9, 100 * step / scan, 100 * copy / scan);
  fmt::print("first call after a write:         {:6.2f} ms\n", first_call * 1e3);
  // This figure is in units of 1,048,576 bytes, the vector size above in millions: 307 MB of
  // vectors would show here as about 293.
  fmt::print("resident memory the first call added (the vectors it holds): {:.1f} MB\n", held_mb);

  const std::string panel_note = "note-1";
  // note-1 is the note that generate() gives extra links and three threads, so the panel has
  // entities and threads to gather.
  const double panel = median_seconds(calls, [&] { search::get_content_context(*connection, "note", panel_note); });
  const double stored_scan =
      median_seconds(calls, [&] { search::find_similar_by_stored_embedding(*connection, "note", panel_note, 16); });
  const double others = other_statements_seconds(*connection, panel_note, calls);
  fmt::print("get_content_context p50:          {:6.2f} ms  (scan {:.2f} + 3 x other SQL {:.2f} = {:.2f} ms)\n",
             panel * 1e3, stored_scan * 1e3, others * 1e3, (stored_scan + 3 * others) * 1e3);
  const std::string at = fmt::format(" at {} vectors", vectors);
  report_bar("vector", "get_content_context p50" + at, fmt::format("{:.2f} ms", panel * 1e3), "< 250 ms",
             panel < 0.25);
  // The bar moves with the machine, being built from medians of this same run: a 20 ms scan and 2
  // ms of other SQL allow 26 ms.
  report_bar("vector", "get_content_context p50 vs its scan + 3x its other SQL" + at, fmt::format("{:.2f} ms", panel * 1e3),
             fmt::format("<= {:.2f} ms", (stored_scan + 3 * others) * 1e3), panel <= stored_scan + 3 * others);
  // Runs after the timings, so these searches cannot disturb them.
  if (!answers.empty()) write_answers(*connection, probe, answers);
  fmt::print("peak RSS of the searches: {} MB (with the memcpy baseline's buffers: {} MB)\n", search_rss, peak_rss_mb());
  // There is no limit for this figure; the constant true only lets it appear among the bars.
  report_bar("vector", "memory the searches hold" + at, fmt::format("{:.1f} MB", held_mb), "(reported)", true);
  return 0;
}
