// Folder counts benchmark: GET /api/folders/counts/note through the real router and HTTP server,
// over a database of 500 note folders and 100,000 notes, against the same two SQL statements
// run directly on an open connection in the same run. Touches only a temporary folder (or --dir).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app_server.hpp"
#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "http/client.hpp"
#include "http_bench_support.hpp"
#include "utils/ids.hpp"

namespace fs = std::filesystem;
using zoral::database::Connection;

namespace {

using zoral::bench::percentile;

struct Options {
  int folders = 500;
  int notes = 100'000;
  int samples = 300;
  std::string dir;
};

// The route's statement, written out as the baseline runs it.
constexpr const char* kCountsSql = "SELECT folder_id, COUNT(*) AS n FROM notes WHERE is_deleted = 0 GROUP BY folder_id";

// Every note in a folder but one in ten; one in fifty soft-deleted.
void fill_database(Connection& db, const Options& options) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick_folder(0, options.folders - 1), percent(0, 99);
  zoral::database::Transaction transaction(db);
  std::vector<std::string> folder_ids;
  for (int i = 0; i < options.folders; ++i) {
    folder_ids.push_back(zoral::utils::new_id());
    db.execute("INSERT INTO folders (id, name, entity_type, sort_order) VALUES (?, ?, 'note', ?)",
               {folder_ids.back(), fmt::format("Folder {}", i), i});
  }
  for (int i = 0; i < options.notes; ++i) {
    const bool filed = percent(rng) >= 10;
    db.execute("INSERT INTO notes (id, text, folder_id, is_deleted) VALUES (?, 'note text', ?, ?)",
               {zoral::utils::new_id(), filed ? zoral::database::Value(folder_ids[pick_folder(rng)]) : zoral::database::Value(),
                percent(rng) < 2 ? 1 : 0});
  }
  transaction.commit();
}

template <typename F>
double milliseconds_for(F&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Samples {
  std::vector<double> route, direct;  // sorted milliseconds per call
};

// Alternates the two calls, so that the load of this shared machine falls on both alike.
template <typename Route, typename Direct>
Samples interleaved(int samples, Route&& route, Direct&& direct) {
  for (int i = 0; i < 5; ++i) route(), direct();  // warm the OS page cache and the code paths
  Samples times;
  for (int i = 0; i < samples; ++i) {
    times.route.push_back(milliseconds_for(route));
    times.direct.push_back(milliseconds_for(direct));
  }
  std::sort(times.route.begin(), times.route.end());
  std::sort(times.direct.begin(), times.direct.end());
  return times;
}

void print_times(const char* what, const std::vector<double>& times) {
  std::printf("%-34s p50 %7.3f ms   p90 %7.3f ms   min %7.3f ms\n", what, percentile(times, 0.5),
              percentile(times, 0.9), times.front());
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App cli{"GET /api/folders/counts/note against the same SQL run directly"};
  cli.add_option("--folders", options.folders, "Note folders");
  cli.add_option("--notes", options.notes, "Notes");
  cli.add_option("--samples", options.samples, "Timed calls of each kind");
  cli.add_option("--dir", options.dir, "Folder for the data home (default: a new temporary one)");
  CLI11_PARSE(cli, argc, argv);

  const fs::path home = options.dir.empty() ? zoral::bench::fresh_home("folders") : fs::path(options.dir);
  fs::create_directories(home);
  zoral::bench::use_home(home);

  zoral::database::init_db(zoral::app::migrations_folder());
  auto db = zoral::database::get_connection();
  fill_database(*db, options);
  std::printf("%d note folders, %d notes in %s\n", options.folders, options.notes, zoral::config::db_path().c_str());

  zoral::bench::AppServer server;
  zoral::http::ClientRequest request;
  request.url = fmt::format("http://127.0.0.1:{}/api/folders/counts/note", server.port());
  std::size_t reply_bytes = 0;
  const Samples times = interleaved(
      options.samples,
      [&] {
        auto response = zoral::http::send(request);
        if (response.status != 200) throw std::runtime_error("counts route answered " + std::to_string(response.status));
        reply_bytes = response.body.size();
      },
      [&] { db->query(kCountsSql); });
  server.stop();

  std::printf("reply: %zu bytes\n", reply_bytes);
  print_times("GET /api/folders/counts/note", times.route);
  print_times("same SQL on an open connection", times.direct);
  std::printf("ratio (route p50 / SQL p50): %.2f\n", percentile(times.route, 0.5) / percentile(times.direct, 0.5));
  if (options.dir.empty()) fs::remove_all(home);
  return 0;
}
