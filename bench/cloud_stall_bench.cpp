// A stalled cloud service against the shipped zoral-backend: with 64 cloud-bound requests kept
// in flight towards a fake cloud that accepts and never answers, the p99 of /api/health, of a
// note create and of a smart search, beside the same figures with the cloud answering, in one
// run. Bars: health and note create within 50 ms p99, search within 1 s. Touches a temporary folder.
#include <fmt/format.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend_process.hpp"
#include "bench_store.hpp"
#include "fakes/fake_cloud.hpp"
#include "http_bench_support.hpp"

namespace fs = std::filesystem;
using zoral::bench::KeepAliveClient;
using zoral::bench::percentile;

namespace {

struct Options {
  int in_flight = 64, health = 1000, notes = 300, searches = 30;
  std::string dir;
};

// Cloud-bound requests kept in flight, each client sending the next as soon as one ends; a
// refused one (503, the lane is full) is sent again after the short pause a client takes.
class CloudBoundLoad {
 public:
  CloudBoundLoad(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i)
      threads_.emplace_back([this, port] {
        KeepAliveClient client(port);
        while (!stop_) {
          if (client.request("GET", "/api/actions") == 503) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
  }
  // Ends the load once the cloud answers again (the stalled requests then end).
  void join() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct Figures {
  double health, note, search;
};

Figures measure(std::uint16_t port, const Options& options) {
  KeepAliveClient client(port);
  const auto health = zoral::bench::timed(options.health, [&] { client.get("/api/health"); });
  const auto note = zoral::bench::timed(options.notes, [&] {
    if (client.request("POST", "/api/notes", R"({"text": "<p>Budget review with the team</p>"})") != 201)
      throw std::runtime_error("note create failed: " + client.body());
  });
  const auto search = zoral::bench::timed(options.searches, [&] { client.get("/api/search?q=budget&limit=10"); });
  return {percentile(health, 0.99), percentile(note, 0.99), percentile(search, 0.99)};
}

void row(const char* what, double answering, double stalled, double bar) {
  fmt::print("{:<24} {:>12.2f} {:>12.2f} {:>8.0f}   {}\n", what, answering, stalled, bar,
             stalled <= bar ? "held" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App cli{"Local routes while the cloud stalls"};
  cli.add_option("--in-flight", options.in_flight, "Cloud-bound requests kept in flight");
  cli.add_option("--health", options.health, "Health requests measured");
  cli.add_option("--notes", options.notes, "Note creates measured");
  cli.add_option("--searches", options.searches, "Searches measured");
  cli.add_option("--dir", options.dir, "Working folder (default: a new temporary folder)");
  CLI11_PARSE(cli, argc, argv);

  const fs::path dir = options.dir.empty() ? zoral::bench::fresh_home("cloud-stall") : fs::path(options.dir);
  fs::create_directories(dir);
  zoral::bench::use_home(dir);

  zoral::test::FakeCloud cloud;
  zoral::bench::BackendProcess backend(zoral::bench::built_backend(), dir, {{"ZORAL_PROXY_URL", cloud.base_url()}});
  KeepAliveClient setup(backend.port());
  if (setup.request("POST", "/api/ai/register") != 200) throw std::runtime_error("registration failed");

  const Figures answering = measure(backend.port(), options);
  cloud.stall("/api/actions", std::chrono::minutes(30));
  CloudBoundLoad load(backend.port(), options.in_flight);
  if (!cloud.wait_for_requests("/api/actions", 1, std::chrono::seconds(30)))
    throw std::runtime_error("no cloud-bound request reached the cloud");
  const Figures stalled = measure(backend.port(), options);
  cloud.end_stalls();
  load.join();
  const bool recovered = setup.request("GET", "/api/actions") == 200;

  fmt::print("{} cloud-bound requests in flight, p99 in ms (Release figures only)\n", options.in_flight);
  fmt::print("{:<24} {:>12} {:>12} {:>8}\n", "route", "answering", "stalled", "bar");
  row("GET /api/health", answering.health, stalled.health, 50);
  row("POST /api/notes", answering.note, stalled.note, 50);
  row("GET /api/search", answering.search, stalled.search, 1000);
  fmt::print("recovered without a restart: {}\n", recovered ? "yes" : "NO");
  if (options.dir.empty()) fs::remove_all(dir);
  return recovered ? 0 : 1;
}
