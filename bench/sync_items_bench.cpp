// Sync item format speed over 10,000 items (4,000 notes with 3 tags and 2 mentions, 3,000 tasks
// with 4 subtasks, 2,000 people with 2 contacts, 1,000 reads), each against the same statements
// run directly on SQLite in the same run. Bars: serializing at most 2x the same SELECTs plus one
// dump of each finished blob; applying into an empty store (a savepoint each, committed per 50)
// and again over the existing rows, each at most 3x the same INSERTs in one transaction.
#include <SQLiteCpp/SQLiteCpp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "log/log.hpp"
#include "sync/apply.hpp"
#include "sync/item_format.hpp"
#include "sync_bench_store.hpp"
#include "utils/json.hpp"

namespace {

using zoral::bench::DirectSelects;

using Clock = std::chrono::steady_clock;
using zoral::sync::Blob;
using zoral::bench::direct_inserts;
using zoral::bench::fill_source;
using zoral::bench::id;
using zoral::bench::migrated;
using zoral::bench::seed_tags;
using zoral::bench::SyncItems;

constexpr int kBatch = 50;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double apply_all(zoral::database::Connection& target, const std::vector<Blob>& items) {
  const auto start = Clock::now();
  for (std::size_t first = 0; first < items.size(); first += kBatch) {
    zoral::database::Transaction page(target);
    for (std::size_t i = first; i < std::min(items.size(), first + kBatch); ++i) zoral::sync::apply_item(target, items[i]);
    page.commit();
  }
  return ms_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sync item format benchmark"};
  zoral::bench::StoreSizes sizes;
  sizes.add_options(app);
  int rounds = 3;
  app.add_option("--rounds", rounds, "Alternating serialize rounds");
  CLI11_PARSE(app, argc, argv);
  zoral::log::configure();
  spdlog::set_level(spdlog::level::warn);

  const auto dir = std::filesystem::temp_directory_path() / ("zoral_sync_items_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto source = migrated(dir / "source.db");
  const SyncItems items = fill_source(*source, sizes);

  // Serializing: our serializers and the dump, against the same SELECTs and the same dump, in
  // alternating rounds so that neither side runs on a colder cache.
  std::vector<Blob> pushed;
  std::size_t dumped = 0, read_bytes = 0;
  std::vector<double> serialize_ms, select_ms;
  std::optional<DirectSelects> selects(std::in_place, source->raw());
  for (int round = 0; round < rounds; ++round) {
    pushed.clear();
    auto start = Clock::now();
    for (const auto& [type, key] : items) {
      pushed.push_back(*zoral::sync::serialize_for_push(*source, key, type));
      dumped += zoral::utils::dump_spaced_ascii(pushed.back()["blob"]).size();
    }
    serialize_ms.push_back(ms_since(start));
    start = Clock::now();
    for (std::size_t i = 0; i < items.size(); ++i) {
      read_bytes += selects->item(items[i].first, items[i].second);
      dumped += zoral::utils::dump_spaced_ascii(pushed[i]["blob"]).size();
    }
    select_ms.push_back(ms_since(start));
  }
  std::printf("serialize %zu items: median %.0f ms; direct SELECTs + dump: median %.0f ms; ratio %.2f (bar: at most 2)\n",
              items.size(), median(serialize_ms), median(select_ms), median(serialize_ms) / median(select_ms));

  // Applying: into an empty store, then again over its rows, against plain INSERTs.
  std::vector<Blob> blobs;
  for (const auto& item : pushed) blobs.push_back(item["blob"]);
  auto direct = migrated(dir / "direct.db");
  const double insert_ms = direct_inserts(*direct, blobs);
  auto target = migrated(dir / "target.db");
  seed_tags(*target);
  const double apply_ms = apply_all(*target, pushed);
  const double reapply_ms = apply_all(*target, pushed);
  std::printf("apply into an empty store: %.0f ms; direct INSERTs: %.0f ms; ratio %.2f (bar: at most 3)\n", apply_ms,
              insert_ms, apply_ms / insert_ms);
  std::printf("apply over the existing rows: %.0f ms; ratio %.2f (bar: at most 3)\n", reapply_ms, reapply_ms / insert_ms);
  std::printf("(%zu bytes read, %zu bytes dumped)\n", read_bytes, dumped);
  selects.reset();  // its statements before their connection
  source.reset();
  direct.reset();
  target.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
