// Two shipped back ends syncing through one in-process fake cloud, every device-sync delay
// divided by one time scale: notes written on the first at a steady rate, the time from the last
// write until the second lists them all, and each back end's resident memory at the end against
// its start (after registration and linking).
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "synced_backend.hpp"

namespace {

using namespace zoral::bench;

// The count poll's period in the shipped constants, which the time scale divides.
constexpr double kCountPollSeconds = 60;
constexpr double kPushDebounceSeconds = 3;

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

// Writes `count` notes on `backend` at `per_second`, each at its own slot of the schedule;
// answers their ids in the order written.
std::vector<std::string> write_notes(const SyncedBackend& backend, int count, double per_second) {
  KeepAliveClient client(backend.port());
  std::vector<std::string> ids;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / per_second)));
    const std::string body = nlohmann::json{{"text", fmt::format("Synced note {}: {}", i, prose(200, i))}}.dump();
    if (client.request("POST", "/api/notes", body) != 201) throw std::runtime_error("POST /api/notes: " + client.body());
    ids.push_back(nlohmann::json::parse(client.body()).at("id").get<std::string>());
  }
  return ids;
}

// How many of `ids` the back end behind `client` lists through GET /api/notes.
std::size_t listed(KeepAliveClient& client, const std::set<std::string>& ids) {
  std::size_t found = 0;
  for (const auto& note : nlohmann::json::parse(client.get(fmt::format("/api/notes?limit={}", ids.size() + 100))))
    found += ids.count(note.value("id", ""));
  return found;
}

// Whether the back end behind `client` has the note `id`: a look-up of one row, so that waiting
// for the notes adds next to nothing to the memory figures.
bool has_note(KeepAliveClient& client, const std::string& id) { return client.request("GET", "/api/notes/" + id) == 200; }

// A back end's resident memory at one moment, in MB, and the kinds it is made of.
struct Memory {
  double resident = 0, anonymous = 0, file = 0, shared = 0;
};

Memory memory_of(const SyncedBackend& backend) {
  const auto& process = backend.process();
  return {process.resident_mb(), process.status_mb("RssAnon"), process.status_mb("RssFile"), process.status_mb("RssShmem")};
}

std::string described(const Memory& m) {
  return fmt::format("{:.1f} MB (heap and stacks {:.1f}, files {:.1f}, shared {:.1f})", m.resident, m.anonymous, m.file,
                     m.shared);
}

void print_memory_bar(const char* which, const Memory& start, const Memory& last_write, const Memory& end, double peak) {
  fmt::print("  {}: VmRSS at start {}, at the last write {}, at end {}; peak {:.1f} MB\n", which, described(start),
             described(last_write), described(end), peak);
  fmt::print("  {}: end - start {:+.1f} MB; bar within 20 MB: {}\n", which, end.resident - start.resident,
             verdict(std::abs(end.resident - start.resident) <= 20));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Notes written on one back end until the other lists them all, and both back ends' memory"};
  int notes = 1000;
  double per_second = 20;
  double poll_seconds = 2;
  double timeout_seconds = 60;
  int listings_after = 20;
  app.add_option("--notes", notes, "Notes written on the first back end");
  app.add_option("--rate", per_second, "Notes written per second");
  app.add_option("--poll-seconds", poll_seconds, "The count poll's period; the time scale is 60 s over it");
  app.add_option("--timeout", timeout_seconds, "Seconds after the last write to give up waiting");
  app.add_option("--listings-after", listings_after, "Full listings on the second after the figures, for its memory");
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
  const Memory start[] = {memory_of(first), memory_of(second)};
  fmt::print("Both devices linked; writing {} notes on the first at {:g} per second.\n", notes, per_second);

  const auto write_start = Clock::now();
  const std::vector<std::string> written = write_notes(first, notes, per_second);
  const auto last_write = Clock::now();
  const std::set<std::string> ids(written.begin(), written.end());
  const Memory at_last_write[] = {memory_of(first), memory_of(second)};
  fmt::print("Writes took {:.1f} s.\n", millis(last_write - write_start) / 1000);

  KeepAliveClient reader(second.port());
  const auto deadline = last_write + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  const auto wait = [&](const std::function<bool()>& done) {
    while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  // Pushed and pulled in the order written: once the last one is there, all of them are listed.
  wait([&] { return has_note(reader, written.back()); });
  const Memory end[] = {memory_of(first), memory_of(second)};
  std::size_t seen = 0;
  wait([&] { return (seen = listed(reader, ids)) == ids.size(); });
  const double arrival_s = millis(Clock::now() - last_write) / 1000;
  const Memory after_check = memory_of(second);

  fmt::print("Second lists {} of {} notes {:.2f} s after the last write; bar all within 10 s: {}\n", seen, ids.size(),
             arrival_s, verdict(seen == ids.size() && arrival_s <= 10));
  print_memory_bar("first (writer)", start[0], at_last_write[0], end[0], first.process().peak_resident_mb());
  print_memory_bar("second (reader)", start[1], at_last_write[1], end[1], second.process().peak_resident_mb());

  // What large replies leave with the allocator, apart from what sync holds.
  fmt::print("Second after the listing that checked the ids: VmRSS {}\n", described(after_check));
  for (int i = 0; i < listings_after; ++i) listed(reader, ids);
  fmt::print("Second after {} more such listings: VmRSS {}\n", listings_after, described(memory_of(second)));
  return 0;
}
