// The knowledge-graph runner: two periodic services, the item loop and the community loop, each
// with its own worker thread, timed on the event loop. The item loop runs one item cycle
// (kg/item_cycle.hpp) whenever the graph is activated, at a pace set by the power state; the
// community loop runs a community pass when one is due (then the entity-context pre-cache it is
// given, when the pass yielded communities), or names the threads still unnamed. Touches the
// graph's tables through the kg functions and the settings' kg_self_person_ids.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "kg/constants.hpp"
#include "kg/embeddings.hpp"
#include "kg/item_cycle.hpp"
#include "kg/records.hpp"
#include "runtime/background_service.hpp"
#include "runtime/periodic_service.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::kg {

// Whether the machine runs on battery, from a sysfs power-supply folder: a Mains or USB supply
// online means mains; else a battery (not a device's own) that is discharging means battery;
// anything unreadable counts as mains.
bool on_battery_from_sysfs(const std::filesystem::path& power_supply_root);

struct RunnerOptions {
  std::chrono::milliseconds activation_check_interval = ACTIVATION_CHECK_INTERVAL;
  std::chrono::milliseconds plugged_interval = ITEM_CYCLE_INTERVAL_PLUGGED;
  std::chrono::milliseconds battery_interval = ITEM_CYCLE_INTERVAL_BATTERY;
  std::chrono::milliseconds error_pause = ITEM_LOOP_ERROR_PAUSE;
  std::chrono::milliseconds leiden_interval = LEIDEN_INTERVAL;
  std::chrono::milliseconds community_error_pause = COMMUNITY_LOOP_ERROR_PAUSE;
  std::size_t plugged_limit = ITEMS_PER_CYCLE_PLUGGED;
  std::size_t battery_limit = ITEMS_PER_CYCLE_BATTERY;
  std::function<bool()> power_probe = [] { return on_battery_from_sysfs("/sys/class/power_supply"); };
  runtime::Clock clock = runtime::system_clock();
  EmbeddingStep embed = [](database::Connection& connection, const ContentItem& item) {
    return embed_item(connection, item.content_type, item.content_id);
  };
  // Re-derives every live person's person-note links (the people service's own step), run by the
  // first community pass after a reset once person entities exist; nothing when unset.
  std::function<void(database::Connection&)> relink_person_notes;
  // Run by the community loop, on its worker, after each pass that yielded communities: the
  // entity-context pre-cache, which the application gives. Answers the entities it summarised.
  std::function<std::size_t(const database::ConnectionFactory&)> pre_cache;
};

struct RunnerState {
  bool running = false;
  std::optional<std::int64_t> uptime_seconds;  // whole seconds since start, while running
  bool main_loop_active = false;
  bool leiden_loop_active = false;
  std::optional<CycleReport> last_cycle;
};

// States: stopped -> start() -> running -> stop() -> stopped (and again). While running, each
// loop waits on the event loop, then runs one iteration on its worker:
//   item loop       iterate_items(): not activated: the activation check's wait; else one item
//                   cycle (run_item_cycle), then the plugged or battery interval; a failure: the
//                   error pause.
//   community loop  iterate_communities(): on mains power and activated, run_community_cycle();
//                   then the Leiden interval (a failure adds the error pause).
// stop() is the loops' stop hook: it raises stopping_ (the cycle in flight gives up between
// statements, its lock waits end), interrupts the statements of every connection the iterations
// hold (interrupt_statements), then stops both loops, which wait for their iterations to end.
//
// Threads: start() on the event loop; stop(), get_state() and the hooks below from any thread.
// The loops' iterations run on their own workers and reach the runner through `this`: the
// destructor stops both loops before any member goes.
class KGTaskRunner : public runtime::BackgroundService {
 public:
  KGTaskRunner(database::ConnectionFactory factory, RunnerOptions options = {});
  ~KGTaskRunner() override;
  KGTaskRunner(const KGTaskRunner&) = delete;
  KGTaskRunner& operator=(const KGTaskRunner&) = delete;

  // On the event loop: the first item iteration follows at once, the first community iteration
  // after one Leiden interval.
  void start(asio::io_context& loop) ZORAL_EXCLUDES(mutex_) override;
  // The waiting iterations are cancelled and the item in flight is rolled back (its SQL
  // interrupted, its lock waits given up), so it returns once an embedding call in flight, if
  // any, has ended (bounded by the call's time-out); marks keep only committed items.
  void stop() noexcept ZORAL_EXCLUDES(mutex_) override;

  RunnerState get_state() const ZORAL_EXCLUDES(mutex_);

  // Hooks for tests, benchmarks and the developer routes (services/graph/debug.cpp): what an
  // iteration runs, on the caller's thread and connection, whether the runner runs or not.
  //   The entity step of one item in one transaction; self person ids get no link.
  void _process_item_entities(database::Connection& connection, const std::string& content_type,
                              const std::string& content_id,
                              const std::optional<std::set<std::string>>& self_person_ids = std::nullopt);
  //   The power probe's answer; a failing probe counts as mains.
  bool _on_battery() const;
  //   One item cycle (see ItemCycle::run); a cycle that did something becomes get_state()'s
  //   last_cycle.
  CycleReport run_item_cycle(database::Connection& connection, std::size_t limit, bool skip_embeddings)
      ZORAL_EXCLUDES(mutex_);
  //   One community iteration once activated and on mains power: a community pass when one is
  //   due, else the naming of the threads still unnamed.
  void run_community_cycle(database::Connection& connection);

 private:
  class TrackedConnection;
  class Loop;

  std::chrono::milliseconds iterate_items();
  std::chrono::milliseconds iterate_communities();
  // Runs `work` on a TrackedConnection (the item cycle's polls).
  void with_tracked_connection(const std::function<void(database::Connection&)>& work);
  void interrupt_statements() ZORAL_EXCLUDES(mutex_);
  void pre_cache_contexts();
  void relink_person_notes_if_asked(database::Connection& connection);
  static int busy_wait(void* runner, int attempts);

  const database::ConnectionFactory factory_;
  const RunnerOptions options_;
  // Set by stop(), cleared by start(); read by the cycles between statements and by busy_wait.
  std::atomic<bool> stopping_{false};
  const ItemCycle item_cycle_;
  // Held for a moment only: never across SQL (sqlite3_interrupt under it returns at once).
  mutable runtime::Mutex mutex_;
  std::optional<std::chrono::system_clock::time_point> started_at_ ZORAL_GUARDED_BY(mutex_);  // set while running
  std::optional<CycleReport> last_cycle_ ZORAL_GUARDED_BY(mutex_);
  std::vector<database::Connection*> open_connections_ ZORAL_GUARDED_BY(mutex_);  // interrupted by stop()
  // Last: stopped by the destructor, and destroyed first.
  const std::shared_ptr<Loop> items_;
  const std::shared_ptr<Loop> communities_;
};

// Creates the process-wide runner (replacing any earlier one) and returns it.
std::shared_ptr<KGTaskRunner> init_kg_runner(database::ConnectionFactory factory, RunnerOptions options = {});
// The runner, or nullptr before start-up.
std::shared_ptr<KGTaskRunner> get_kg_runner();

}  // namespace zoral::kg
