// Two shipped back ends syncing through one in-process fake cloud, every device-sync delay
// divided by one time scale: notes written on the first at a steady rate, the time from the last
// write until the second lists them all, and each back end's resident memory at the end against
// its start (after registration and linking).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "log/log.hpp"
#include "synced_backend.hpp"

namespace {

using namespace zoral::bench;

// The count poll's period in the shipped constants, which the time scale divides.
constexpr double kCountPollSeconds = 60;
constexpr double kPushDebounceSeconds = 3;

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

// Writes `count` notes on `backend` at `per_second`, each at its own slot of the schedule;
// answers their ids.
std::set<std::string> write_notes(const SyncedBackend& backend, int count, double per_second) {
  KeepAliveClient client(backend.port());
  std::set<std::string> ids;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / per_second)));
    const std::string body = nlohmann::json{{"text", fmt::format("Synced note {}: {}", i, prose(200, i))}}.dump();
    if (client.request("POST", "/api/notes", body) != 201) throw std::runtime_error("POST /api/notes: " + client.body());
    ids.insert(nlohmann::json::parse(client.body()).at("id").get<std::string>());
  }
  return ids;
}

// How many of `ids` `backend` lists through GET /api/notes.
std::size_t listed(KeepAliveClient& client, const std::set<std::string>& ids) {
  std::size_t found = 0;
  for (const auto& note : nlohmann::json::parse(client.get(fmt::format("/api/notes?limit={}", ids.size() + 100))))
    found += ids.count(note.value("id", ""));
  return found;
}

struct Memory {
  double first = 0, second = 0;
};

Memory resident(const SyncedBackend& first, const SyncedBackend& second) {
  return {first.process().resident_mb(), second.process().resident_mb()};
}

void print_memory_bar(const char* which, double start, double end, double peak) {
  fmt::print("  {}: VmRSS at start {:.1f} MB, at end {:.1f} MB ({:+.1f} MB), peak {:.1f} MB; bar within 20 MB: {}\n", which,
             start, end, end - start, peak, verdict(std::abs(end - start) <= 20));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Notes written on one back end until the other lists them all, and both back ends' memory"};
  int notes = 1000;
  double per_second = 20;
  double poll_seconds = 2;
  double timeout_seconds = 60;
  app.add_option("--notes", notes, "Notes written on the first back end");
  app.add_option("--rate", per_second, "Notes written per second");
  app.add_option("--poll-seconds", poll_seconds, "The count poll's period; the time scale is 60 s over it");
  app.add_option("--timeout", timeout_seconds, "Seconds after the last write to give up waiting");
  CLI11_PARSE(app, argc, argv);
  zoral::log::root()->set_level(spdlog::level::warn);
  spdlog::set_level(spdlog::level::warn);

  // Only the one scale exists: it divides every device-sync delay alike, the push debounce too.
  const double scale = kCountPollSeconds / poll_seconds;
  fmt::print("ZORAL_SYNC_TIME_SCALE={:g}: count poll {:g} s, and likewise scaled the push debounce {:.0f} ms, its hard"
             " deadline, the first poll's delay and the back-offs.\n",
             scale, poll_seconds, kPushDebounceSeconds * 1000 / scale);

  zoral::test::FakeCloud cloud;
  const SyncedBackend first(cloud, "First desk", scale);
  const SyncedBackend second(cloud, "Second desk", scale);
  link_devices(cloud, first, second);
  const Memory start = resident(first, second);
  fmt::print("Both devices linked; writing {} notes on the first at {:g} per second.\n", notes, per_second);

  const auto write_start = Clock::now();
  const std::set<std::string> ids = write_notes(first, notes, per_second);
  const auto last_write = Clock::now();
  fmt::print("Writes took {:.1f} s.\n", millis(last_write - write_start) / 1000);

  KeepAliveClient reader(second.port());
  std::size_t seen = 0;
  const auto deadline = last_write + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  while ((seen = listed(reader, ids)) < ids.size() && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double arrival_s = millis(Clock::now() - last_write) / 1000;
  const Memory end = resident(first, second);

  fmt::print("Second lists {} of {} notes {:.2f} s after the last write; bar all within 10 s: {}\n", seen, ids.size(),
             arrival_s, verdict(seen == ids.size() && arrival_s <= 10));
  print_memory_bar("first (writer)", start.first, end.first, first.process().peak_resident_mb());
  print_memory_bar("second (reader)", start.second, end.second, second.process().peak_resident_mb());
  return 0;
}
