// The shipped zoral-backend on the search store (bench/search_store.hpp): start-up to the first
// 200 and idle memory; each route's p50 at one connection and its throughput at 1 and 16
// connections, with peak memory under that load; GET /api/notes?date= against the raw SQL of
// its two statements. Given several binaries (--backend, repeated: a build of main and one of a
// branch), each runs in turn on the same store and one table compares them.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.hpp"
#include "bench_bars.hpp"
#include "database/connection.hpp"
#include "models/content/note.hpp"
#include "search_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zoral::bench;

struct Route {
  std::string label;
  std::string path;
};

struct RouteFigures {
  double p50_ms = 0, one_rps = 0, sixteen_rps = 0;
};

struct Run {
  std::string binary;
  double startup_ms = 0, idle_mb = 0, loaded_peak_mb = 0, after_load_mb = 0, after_idle_mb = 0;
  // The anonymous part (heap and stacks) of the two idle figures; the rest is mostly mapped code.
  double idle_anon_mb = 0, after_idle_anon_mb = 0;
  std::vector<RouteFigures> routes;
};

std::vector<Route> routes(const Prose& prose) {
  const auto search = [](const std::string& q) { return "/api/search?smart=false&q=" + KeepAliveClient::escape(q); };
  return {{"health", "/api/health"},
          {"search rare word", search(prose.word(30000))},
          {"search common word", search(prose.word(3))},
          {"search two-letter prefix", search(prose.word(40).substr(0, 2))},
          {"search two-word AND", search(prose.word(150) + " " + prose.word(300))},
          {"search quoted phrase", search("\"" + prose.word(1) + " " + prose.word(2) + "\"")},
          {"suggestions two letters", "/api/search/suggestions?q=" + prose.word(40).substr(0, 2)},
          {"smart search local_only", "/api/search?local_only=true&q=" + KeepAliveClient::escape("budget review notes")},
          {"notes of a day", "/api/notes?date=" + day_of(0)}};
}

// The median of several starts: the first 200 on /api/health after a clean shut-down.
double startup_ms(const fs::path& binary, const fs::path& home, int starts) {
  std::vector<double> samples;
  for (int i = 0; i < starts; ++i) samples.push_back(BackendProcess(binary, home).startup_ms());
  return median(samples);
}

Run measure(const fs::path& binary, const fs::path& home, const std::vector<Route>& list, int iterations,
            double seconds) {
  Run run;
  run.binary = binary.string();
  run.startup_ms = startup_ms(binary, home, 3);
  BackendProcess server(binary, home);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run.idle_mb = server.resident_mb();
  run.idle_anon_mb = server.status_mb("RssAnon");
  KeepAliveClient client(server.port());
  for (const auto& route : list) {
    RouteFigures figures;
    figures.p50_ms = median(timed(iterations, [&] { client.get(route.path); }));
    figures.one_rps = requests_per_second(server.port(), route.path, 1, seconds);
    figures.sixteen_rps = requests_per_second(server.port(), route.path, 16, seconds);
    run.routes.push_back(figures);
  }
  run.loaded_peak_mb = server.peak_resident_mb();
  run.after_load_mb = server.resident_mb();
  // The time the back end has to give back what the load left behind.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  run.after_idle_mb = server.resident_mb();
  run.after_idle_anon_mb = server.status_mb("RssAnon");
  return run;
}

// The statements of GET /api/notes?date=, run directly: the day's notes (the columns a note is
// read from), then their people.
double raw_notes_of_a_day_ms(zoral::database::Connection& db, const std::string& day, int iterations) {
  const std::string notes_of_the_day = "SELECT " + zoral::models::content::Note::stored_columns() +
                                       " FROM notes WHERE is_deleted = 0 AND COALESCE(source, 'manual') !="
                                       " 'onboarding_preview' AND date = ? ORDER BY timestamp DESC LIMIT ? OFFSET ?";
  return median(timed(iterations, [&] {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& row : db.query(notes_of_the_day, {day, 50, 0}))
      ids.push_back(row["id"].as_text());
    db.query("SELECT np.note_id, p.id, p.name FROM note_people np CROSS JOIN people p ON p.id = np.person_id"
             " WHERE p.is_deleted = 0 AND np.note_id IN (SELECT value FROM json_each(?)) ORDER BY np.rowid",
             {ids.dump()});
  }));
}

void print_table(const std::vector<Route>& list, const std::vector<Run>& runs) {
  for (std::size_t b = 0; b < runs.size(); ++b)
    fmt::print("[{}] {}: start-up to first 200 {:.0f} ms (median of 3), RSS idle {:.1f} MB (anonymous {:.1f}), peak under"
               " load {:.1f} MB, after load {:.1f} MB, after 5 s idle {:.1f} MB (anonymous {:.1f})\n",
               b, runs[b].binary, runs[b].startup_ms, runs[b].idle_mb, runs[b].idle_anon_mb, runs[b].loaded_peak_mb,
               runs[b].after_load_mb, runs[b].after_idle_mb, runs[b].after_idle_anon_mb);
  fmt::print("\n{:<26}", "route");
  for (std::size_t b = 0; b < runs.size(); ++b) fmt::print(" | [{}] {:>8} {:>8} {:>8} {:>6}", b, "p50 ms", "1c r/s", "16c r/s", "16/1");
  fmt::print("\n");
  for (std::size_t r = 0; r < list.size(); ++r) {
    fmt::print("{:<26}", list[r].label);
    for (const auto& run : runs) {
      const auto& f = run.routes[r];
      fmt::print(" |     {:8.2f} {:8.0f} {:8.0f} {:5.1f}x", f.p50_ms, f.one_rps, f.sixteen_rps, f.sixteen_rps / f.one_rps);
    }
    fmt::print("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The shipped zoral-backend's routes at 1 and 16 connections, start-up and memory"};
  Shape shape;
  std::vector<fs::path> backends;
  int iterations = 100;
  double seconds = 2;
  std::string cache = fs::temp_directory_path().string();
  app.add_option("--backend", backends, "A zoral-backend binary to measure (repeatable; default: this build's)");
  app.add_option("--notes", shape.notes, "Notes in the store");
  app.add_option("--iterations", iterations, "Timed requests per route at one connection");
  app.add_option("--seconds", seconds, "Length of each throughput run");
  app.add_option("--cache", cache, "Folder that keeps the generated store between runs");
  CLI11_PARSE(app, argc, argv);
  if (backends.empty()) backends.push_back(built_backend());

  Prose prose(shape.vocabulary, 7);
  const fs::path home = cached_store(shape, prose, cache);
  const auto list = routes(prose);
  std::vector<Run> runs;
  for (const auto& binary : backends) runs.push_back(measure(binary, home, list, iterations, seconds));
  print_table(list, runs);

  // The notes bar: each binary's route against the raw statements, health as its HTTP cost.
  auto direct = zoral::database::get_connection();
  const double raw = raw_notes_of_a_day_ms(*direct, day_of(0), iterations);
  for (std::size_t b = 0; b < runs.size(); ++b) {
    const double health = runs[b].routes.front().p50_ms, notes = runs[b].routes.back().p50_ms;
    const std::string tag = runs.size() > 1 ? fmt::format(" [{}]", b) : "";
    report_bar("backend", "GET /api/notes?date= p50 vs health + 3x raw SQL" + tag,
               fmt::format("{:.2f} ms", notes), fmt::format("<= {:.2f} ms", health + 3 * raw),
               notes <= health + 3 * raw);
    const double kept = runs[b].after_idle_mb / runs[b].idle_mb;
    report_bar("backend", "RSS after load + 5 s idle vs idle after start-up" + tag,
               fmt::format("{:.1f}/{:.1f} MB = {:.2f}x", runs[b].after_idle_mb, runs[b].idle_mb, kept), "<= 1.50x",
               kept <= 1.5);
    report_bar("backend", "peak RSS under the load" + tag, fmt::format("{:.1f} MB", runs[b].loaded_peak_mb),
               "(reported)", true);
  }
  return 0;
}
