// GET /api/sync-v2/status and /recovery-status on the shipped back end, registered at the fake
// cloud: HTTP p50 against the /api/health round trip and the same sync_state reads and credential
// look-ups run in this process, on a quiet back end before and after a phase in which another
// request waits on a cloud call the fake stalls. The samples of a block are interleaved, so noise
// hits each alike.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "ai/instance.hpp"
#include "database/connection.hpp"
#include "log/log.hpp"
#include "runtime/credential_store.hpp"
#include "sync/credentials.hpp"
#include "sync/local_status.hpp"
#include "synced_backend.hpp"

namespace {

using namespace zoral::bench;
namespace sync = zoral::sync;

// The figures of one phase, in milliseconds: per case, the lowest of its block medians.
struct Figures {
  double health = 0, status = 0, recovery = 0, direct_status = 0, direct_recovery = 0;
};

// Blocks of samples per phase. Other work on a shared machine moves every median of a phase by
// as much as a fifth; the quietest block of each phase is the one that the phases compare.
constexpr int kBlocks = 8;

// Milliseconds of each run of each of `works`, the works taking turns, after three warm-up rounds.
std::vector<std::vector<double>> interleaved(int iterations, const std::vector<std::function<void()>>& works) {
  std::vector<std::vector<double>> samples(works.size());
  for (int round = -3; round < iterations; ++round)
    for (std::size_t w = 0; w < works.size(); ++w) {
      const auto start = Clock::now();
      works[w]();
      if (round >= 0) samples[w].push_back(millis(Clock::now() - start));
    }
  return samples;
}

// What the two routes read, run directly: the credential manager's look-ups (in memory, as the
// back end's are) and sync_state through an open connection to the back end's own database.
class DirectReads {
 public:
  explicit DirectReads(const SyncedBackend& backend)
      : instance_(folder_.path() / "instance.json"),
        credentials_(std::make_shared<zoral::runtime::InMemoryCredentialStore>(), instance_),
        connection_(zoral::database::open_connection(backend.home().database())) {
    credentials_.store_credentials(backend.device_id(), "bench-device-secret");
  }

  void status() {
    if (!credentials_.is_registered()) throw std::runtime_error("the direct reads lost their credentials");
    sync::read_local_sync_status(*connection_);
    credentials_.get_device_id();
  }
  void recovery_status() { credentials_.get_recovery_state(); }

 private:
  ChildHome folder_;
  zoral::ai::InstanceManager instance_;
  sync::SyncCredentialManager credentials_;
  std::unique_ptr<zoral::database::Connection> connection_;
};

Figures measure(KeepAliveClient& client, DirectReads& direct, int iterations) {
  std::vector<double> lowest(5, std::numeric_limits<double>::infinity());
  for (int block = 0; block < kBlocks; ++block) {
    const auto samples = interleaved(iterations / kBlocks, {[&] { client.get("/api/health"); },
                                                           [&] { client.get("/api/sync-v2/status"); },
                                                           [&] { client.get("/api/sync-v2/recovery-status"); },
                                                           [&] { direct.status(); },
                                                           [&] { direct.recovery_status(); }});
    for (std::size_t c = 0; c < samples.size(); ++c) lowest[c] = std::min(lowest[c], median(samples[c]));
  }
  return {lowest[0], lowest[1], lowest[2], lowest[3], lowest[4]};
}

const char* verdict(bool met) { return met ? "PASS" : "MISS"; }

void print_route_bar(const char* route, double http, double health, double direct) {
  const double allowed = health + 3 * direct;
  fmt::print("  {}: HTTP p50 {:.3f} ms; direct reads p50 {:.4f} ms; bar health {:.3f} + 3x direct = {:.3f} ms: {}\n", route,
             http, direct, health, allowed, verdict(http <= allowed));
}

void print_phase(const char* name, const Figures& f) {
  fmt::print("{}: /api/health p50 {:.3f} ms\n", name, f.health);
  print_route_bar("/api/sync-v2/status", f.status, f.health, f.direct_status);
  print_route_bar("/api/sync-v2/recovery-status", f.recovery, f.health, f.direct_recovery);
}

void print_unchanged_bar(const char* route, double quiet, double stalled) {
  fmt::print("  {}: quiet p50 {:.3f} ms, during the stall {:.3f} ms ({:+.1f} %); bar within 20 %: {}\n", route, quiet,
             stalled, (stalled / quiet - 1) * 100, verdict(stalled <= 1.2 * quiet && stalled >= 0.8 * quiet));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"/api/sync-v2/status and /recovery-status against health and their direct reads, quiet and during a stall"};
  int iterations = 2000;
  int stall_seconds = 10;
  app.add_option("--iterations", iterations, "Timed requests per route and phase");
  app.add_option("--stall-seconds", stall_seconds, "How long the fake holds the waiting request's cloud call");
  CLI11_PARSE(app, argc, argv);
  zoral::log::root()->set_level(spdlog::level::warn);
  spdlog::set_level(spdlog::level::warn);

  zoral::test::FakeCloud cloud;
  const SyncedBackend backend(cloud, "Status desk", 1);  // the shipped delays
  DirectReads direct(backend);
  KeepAliveClient client(backend.port());
  fmt::print("One back end registered at the fake cloud. Each p50: the lowest of {} block medians, each of {} interleaved"
             " samples.\n",
             kBlocks, iterations / kBlocks);

  const Figures before = measure(client, direct, iterations);
  print_phase("Quiet, before the stall", before);

  // Another request waits on /sync/devices, which the fake holds; the figures are taken meanwhile.
  cloud.stall("/sync/devices", std::chrono::seconds(stall_seconds));
  const std::size_t earlier_calls = cloud.requests_to("/sync/devices").size();
  double waited_ms = 0;
  std::thread waiting([&] {
    const auto start = Clock::now();
    KeepAliveClient(backend.port()).request("GET", "/api/sync-v2/devices");
    waited_ms = millis(Clock::now() - start);
  });
  if (!cloud.wait_for_requests("/sync/devices", earlier_calls + 1, std::chrono::seconds(5)))
    throw std::runtime_error("the waiting request never reached the fake");
  const auto stall_start = Clock::now();
  const Figures stalled = measure(client, direct, iterations);
  const double measured_ms = millis(Clock::now() - stall_start);
  waiting.join();
  cloud.clear_faults();
  fmt::print("\nGET /api/sync-v2/devices waits on the fake's {} s stall (answered after {:.0f} ms); all samples taken"
             " within its first {:.0f} ms: {}\n",
             stall_seconds, waited_ms, measured_ms, measured_ms < waited_ms ? "inside the stall" : "NOT inside the stall");
  print_phase("During the stall", stalled);

  const Figures after = measure(client, direct, iterations);
  print_phase("\nQuiet, after the stall", after);

  fmt::print("\nUnchanged while another request waits (quiet: the mean of the p50s before and after):\n");
  print_unchanged_bar("/api/sync-v2/status", (before.status + after.status) / 2, stalled.status);
  print_unchanged_bar("/api/sync-v2/recovery-status", (before.recovery + after.recovery) / 2, stalled.recovery);
  const double quiet_health = (before.health + after.health) / 2;
  fmt::print("  (machine noise: /api/health moved {:+.1f} % between the same phases)\n", (stalled.health / quiet_health - 1) * 100);
  return 0;
}
