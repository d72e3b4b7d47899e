// What the back end costs a laptop while nobody uses it: the shipped zoral-backend on a generated
// store of 100,000 notes with the knowledge graph activated and nothing left for it to do (its
// marks past every item), left alone for a while (5 minutes by default). Figures: the share of one
// core its threads used (bar: under 0.1 %) and the times a second they woke (voluntary and forced
// context switches of every thread; bar: under 2). Writes a throw-away store under TMPDIR; no
// network beyond loopback (the cloud address is a closed port).
#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "backend_process.hpp"
#include "bench_bars.hpp"
#include "bench_store.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"
#include "kg/polling.hpp"
#include "kg/state.hpp"

namespace {

namespace fs = std::filesystem;
using zoral::database::Connection;

// CPU seconds (user and system) of every thread of the process, from /proc/<pid>/stat.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // the fields after the command name
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;  // state .. cmajflt
  long user = 0, system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Context switches of every thread of the process so far (each one a wake-up or a preemption).
long context_switches(pid_t pid) {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

// `notes` live notes with text, a second apart, then the graph activated with both marks past
// every item, as after it has worked its backlog.
void generate_drained_store(int notes) {
  zoral::database::init_db(zoral::app::migrations_folder());
  auto connection = zoral::database::get_connection();
  {
    SQLite::Transaction transaction(connection->raw());
    zoral::bench::insert_rows(connection->raw(),
                              "INSERT INTO notes (id, text, date, timestamp, created_at, updated_at, source)"
                              " VALUES (?1, ?2, '2026-01-01', ?3, ?3, ?3, 'user')",
                              notes, [](SQLite::Statement& statement, int i) {
                                const auto at = fmt::format("2026-01-{:02}T{:02}:{:02}:{:02}+00:00", 1 + i / 86400 % 28,
                                                            i / 3600 % 24, i / 60 % 60, i % 60);
                                statement.bind(1, fmt::format("n{}", i));
                                statement.bind(
                                    2, fmt::format("Note {} about the quarterly budget and the team offsite", i));
                                statement.bind(3, at);
                              });
    transaction.commit();
  }
  // Notes alone do not meet the activation threshold (it asks for several kinds of content).
  zoral::kg::set_state_value(*connection, "kg_activated", "true");
  if (!zoral::kg::is_kg_activated(*connection))
    throw std::runtime_error("the generated store did not activate the graph");
  const auto from = zoral::kg::get_mark(*connection, zoral::kg::CONTENT_HWM_KEY);
  const auto items = zoral::kg::poll_new_content(*connection, static_cast<std::size_t>(notes));
  if (!items.empty()) zoral::kg::advance_content_hwm(*connection, items.back(), from);
  zoral::database::close_idle_connections();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Idle back end on a large store"};
  int notes = 100'000;
  int seconds = 300;
  app.add_option("--notes", notes, "notes in the generated store");
  app.add_option("--seconds", seconds, "how long the back end is left alone");
  CLI11_PARSE(app, argc, argv);

  const auto home = zoral::bench::fresh_home("idle");
  zoral::bench::use_home(home);
  generate_drained_store(notes);
  {
    zoral::bench::BackendProcess backend(zoral::bench::built_backend(), home);
    // The start-up's own work (checks, the first polls) is not idle time.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu_before = cpu_seconds(backend.pid());
    const long switches_before = context_switches(backend.pid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double core_share = (cpu_seconds(backend.pid()) - cpu_before) / seconds;
    const double wakeups = static_cast<double>(context_switches(backend.pid()) - switches_before) / seconds;
    const auto name = fmt::format("idle {} s, {} notes, graph active", seconds, notes);
    zoral::bench::report_bar("idle_bench", name + ": CPU", fmt::format("{:.3f} % of a core", core_share * 100),
                             "< 0.1 %", core_share < 0.001);
    zoral::bench::report_bar("idle_bench", name + ": wake-ups", fmt::format("{:.2f} /s", wakeups), "< 2 /s",
                             wakeups < 2);
  }
  fs::remove_all(home);
  return 0;
}
