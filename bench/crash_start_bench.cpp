// The start after a crash: the shipped zoral-backend on the search store (bench/search_store.hpp,
// 100k notes by default) is killed with SIGKILL after a write, and the next start is timed from
// its spawn to the first 200 on /api/health. Beside it, the full integrity check of the same
// file, which a start that checks before serving waits for. Given several binaries (--backend,
// repeated: a build of main and one of a branch), each runs in turn on the same store.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "backend_process.hpp"
#include "bench_bars.hpp"
#include "config/config.hpp"
#include "database/recovery.hpp"
#include "search_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zoral::bench;

constexpr double kFirstHealthBarMs = 300;

// One crash and the start after it: a note written, SIGKILL, the next start to its first 200.
double start_after_a_kill_ms(const fs::path& binary, const fs::path& home) {
  {
    BackendProcess running(binary, home);
    KeepAliveClient(running.port()).request("POST", "/api/notes", R"({"title": "Last", "text": "written before the crash"})");
    running.kill_now();
  }
  return BackendProcess(binary, home).startup_ms();
}

double full_check_ms() {
  const auto start = Clock::now();
  const auto check = zoral::database::check_database_integrity(zoral::config::db_path(), zoral::database::IntegrityCheck::full);
  if (!check.ok) throw std::runtime_error(check.message);
  return millis(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The first /api/health after a kill -9 of the shipped zoral-backend on a large store"};
  Shape shape;
  std::vector<fs::path> backends;
  int starts = 3;
  std::string cache = fs::temp_directory_path().string();
  app.add_option("--backend", backends, "A zoral-backend binary to measure (repeatable; default: this build's)");
  app.add_option("--notes", shape.notes, "Notes in the store");
  app.add_option("--starts", starts, "Crashes and starts per binary");
  app.add_option("--cache", cache, "Folder that keeps the generated store between runs");
  CLI11_PARSE(app, argc, argv);
  if (backends.empty()) backends.push_back(built_backend());

  Prose prose(shape.vocabulary, 7);
  const fs::path home = cached_store(shape, prose, cache);
  fmt::print("full integrity check of the store: {:.0f} ms\n", full_check_ms());
  for (std::size_t b = 0; b < backends.size(); ++b) {
    std::vector<double> samples;
    for (int i = 0; i < starts; ++i) samples.push_back(start_after_a_kill_ms(backends[b], home));
    const double first_health = median(samples);
    fmt::print("[{}] {}: first 200 after a kill -9 {:.0f} ms (median of {}; slowest {:.0f} ms)\n", b,
               backends[b].string(), first_health, starts, percentile(samples, 1.0));
    const std::string tag = backends.size() > 1 ? fmt::format(" [{}]", b) : "";
    report_bar("crash_start", fmt::format("first /api/health after kill -9 at {} notes{}", shape.notes, tag),
               fmt::format("{:.0f} ms", first_health), fmt::format("< {:.0f} ms", kFirstHealthBarMs),
               first_health < kFirstHealthBarMs);
  }
  return 0;
}
