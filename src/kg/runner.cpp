// The knowledge-graph runner (see runner.hpp): its two loops with their tracked connections and
// stop, the community cycle, the power probe and the process-wide runner.
#include "kg/runner.hpp"

#include <sqlite3.h>

#include <fstream>
#include <thread>

#include "database/durability.hpp"
#include "kg/community_pass.hpp"
#include "kg/state.hpp"
#include "kg/thread_naming.hpp"
#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "utils/text.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
auto runner_logger() { return log::get("zoral.kg"); }

// A file that is missing or can't be read leaves the line empty instead of throwing, so the
// comparisons in the caller simply fail to match.
std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return utils::trim(line);
}

}  // namespace

bool on_battery_from_sysfs(const std::filesystem::path& power_supply_root) {
  std::error_code error;
  bool discharging_battery = false;
  // The error_code overloads keep a missing folder or a failing step from throwing: the loop ends
  // and the answer rests on the supplies read so far, which is false when there were none.
  for (std::filesystem::directory_iterator supply(power_supply_root, error), end; !error && supply != end;
       supply.increment(error)) {
    const auto type = first_line(supply->path() / "type");
    // An online supply settles the answer at once, whatever was met before it: a discharging
    // battery listed first, then a Mains entry with online 1, still gives false.
    if ((type == "Mains" || type == "USB") && first_line(supply->path() / "online") == "1") return false;
    // A battery without a scope file reads as an empty scope, which differs from "Device", so it
    // counts as one that powers the machine.
    if (type == "Battery" && first_line(supply->path() / "scope") != "Device" &&
        first_line(supply->path() / "status") == "Discharging")
      discharging_battery = true;
  }
  return discharging_battery;
}

// A connection of the runner's own: stop() can interrupt its statements, and its waits for a lock
// end as soon as the runner stops (until then they last the usual busy timeout).
class KGTaskRunner::TrackedConnection {
 public:
  // The factory runs before the mutex is taken, so opening a connection never holds up get_state()
  // or stop(). Only a connection already on the list can be reached by interrupt_statements().
  explicit TrackedConnection(KGTaskRunner& runner) : runner_(runner), connection_(runner.factory_()) {
    // SQLite keeps one busy handler per connection, so this replaces any busy timeout set before.
    // The handler is given the runner's address, which must stay valid while it is installed.
    sqlite3_busy_handler(connection_->raw().getHandle(), &KGTaskRunner::busy_wait, &runner_);
    runtime::MutexLock lock(runner_.mutex_);
    runner_.open_connections_.push_back(connection_.get());
  }
  ~TrackedConnection() {
    {
      // Taken off the list under the mutex before connection_ is destroyed, so
      // interrupt_statements() can't meet a closed handle.
      runtime::MutexLock lock(runner_.mutex_);
      std::erase(runner_.open_connections_, connection_.get());
    }
    // Setting a timeout replaces the busy handler, so the handle no longer points to the runner.
    sqlite3_busy_timeout(connection_->raw().getHandle(), database::kBusyTimeoutMs);
  }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;
  Connection& operator*() { return *connection_; }

 private:
  KGTaskRunner& runner_;
  std::unique_ptr<Connection> connection_;
};

// One of the runner's loops: a periodic service whose iteration answers the wait before the next.
class KGTaskRunner::Loop final : public runtime::PeriodicService {
 public:
  using Iteration = std::function<std::chrono::milliseconds()>;

  Loop(runtime::PeriodicSchedule schedule, runtime::PeriodicTexts texts, Iteration iterate)
      : PeriodicService(schedule, std::move(texts)), iterate_(std::move(iterate)) {}

 protected:
  // Had the iteration thrown, pause_ would keep its earlier value; both iterations turn a
  // std::exception into a pause of their own.
  void run_pass() override { pause_ = iterate_(); }
  std::optional<std::chrono::milliseconds> next_wait() override { return pause_; }

 private:
  const Iteration iterate_;
  std::chrono::milliseconds pause_{0};  // the worker's only: written by run_pass, read by next_wait
};

// SQLite calls this while a lock is held elsewhere, with the number of earlier calls for the same
// wait. Zero makes the statement fail as busy, anything else tries again. With a limit of 1000 ms,
// the call with attempts at 100 would be the one to give up, as 100 x 10 reaches it.
int KGTaskRunner::busy_wait(void* runner, int attempts) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  if (static_cast<KGTaskRunner*>(runner)->stopping_) return 0;
  if (attempts * kStep.count() >= database::kBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(kStep);
  return 1;
}

// The members are initialised in their order of declaration: options_ and stopping_ come before
// item_cycle_ and the loops, whose initialisers read them. Use options_ here and not the
// parameter, which has been moved from.
KGTaskRunner::KGTaskRunner(database::ConnectionFactory factory, RunnerOptions options)
    : factory_(std::move(factory)),
      options_(std::move(options)),
      item_cycle_(options_.embed, stopping_,
                  [this](const std::function<void(Connection&)>& work) { with_tracked_connection(work); }),
      // The iterations catch their own failures: the prefixes are never used.
      items_(std::make_shared<Loop>(runtime::PeriodicSchedule{std::chrono::milliseconds(0), options_.plugged_interval},
                                    runtime::PeriodicTexts{"zoral.kg", "KG main loop started", "KG main loop stopped",
                                                           "KG main loop error"},
                                    [this] { return iterate_items(); })),
      communities_(std::make_shared<Loop>(
          runtime::PeriodicSchedule{options_.leiden_interval, options_.leiden_interval},
          runtime::PeriodicTexts{"zoral.kg", "KG Leiden loop started", "KG Leiden loop stopped", "KG Leiden loop error"},
          [this] { return iterate_communities(); })) {}

KGTaskRunner::~KGTaskRunner() { stop(); }

void KGTaskRunner::start(asio::io_context& loop) {
  {
    runtime::MutexLock lock(mutex_);
    // A second start() while running changes nothing, so the uptime still counts from the first.
    if (started_at_) return;
    started_at_ = options_.clock();
  }
  // Cleared before the loops start: the first item iteration follows at once, and with the flag
  // still raised its lock waits would be given up immediately.
  stopping_ = false;
  items_->start(loop);
  communities_->start(loop);
}

void KGTaskRunner::stop() noexcept {
  bool was_running;
  {
    runtime::MutexLock lock(mutex_);
    // Decides only the log line below; the rest of stop() runs even on a runner that is already
    // stopped, as when the destructor follows an explicit stop().
    was_running = started_at_.has_value();
    started_at_.reset();
  }
  // Raised before the interrupt, which ends only statements under way at that moment; whatever
  // comes later has to be stopped by the flag.
  stopping_ = true;
  interrupt_statements();
  items_->stop();
  communities_->stop();
  if (was_running) runner_logger()->info("KG task runner stopped");
}

void KGTaskRunner::interrupt_statements() {
  runtime::MutexLock lock(mutex_);
  // Holding the mutex makes a closing TrackedConnection wait before it leaves the list, so each
  // handle here is still open.
  for (auto* connection : open_connections_) sqlite3_interrupt(connection->raw().getHandle());
}

RunnerState KGTaskRunner::get_state() const {
  RunnerState state;
  // The loops are asked before the mutex is taken, so a start or stop in between can leave these
  // two flags out of step with `running`.
  state.main_loop_active = items_->is_running();
  state.leiden_loop_active = communities_->is_running();
  runtime::MutexLock lock(mutex_);
  state.running = started_at_.has_value();
  state.last_cycle = last_cycle_;
  if (started_at_)
    state.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.clock() - *started_at_).count();
  return state;
}

bool KGTaskRunner::_on_battery() const {
  try {
    // An unset probe also counts as mains, since calling an empty std::function throws a
    // std::exception.
    return options_.power_probe();
  } catch (const std::exception&) {
    return false;  // an unreadable power state counts as mains
  }
}

// The connection lives only for this call, so `work` must not keep a reference to it.
void KGTaskRunner::with_tracked_connection(const std::function<void(Connection&)>& work) {
  TrackedConnection connection(*this);
  work(*connection);
}

std::chrono::milliseconds KGTaskRunner::iterate_communities() {
  try {
    TrackedConnection connection(*this);
    // Activation is tested first, so an inactive graph costs no power probe. On battery the cycle
    // is skipped, not queued: the next try comes a full interval later.
    if (is_kg_activated(*connection) && !_on_battery()) run_community_cycle(*connection);
    return options_.leiden_interval;
  } catch (const std::exception& error) {
    // An interrupted statement or an abandoned lock wait surfaces as an error while stopping; that
    // is expected and not logged.
    if (!stopping_) runner_logger()->error("KG Leiden loop error: {}", error.what());
    return options_.community_error_pause + options_.leiden_interval;
  }
}

void KGTaskRunner::run_community_cycle(Connection& connection) {
  if (should_run_leiden(connection)) {
    // Done only when a pass is due, and before it; a cycle that merely names threads leaves the
    // relink request stored.
    relink_person_notes_if_asked(connection);
    if (run_community_pass(connection, factory_).communities > 0) pre_cache_contexts();
    return;
  }
  const auto unnamed = unnamed_thread_actions(connection);
  if (unnamed.empty()) return;
  runner_logger()->info("No new edges, but {} unnamed threads: naming them", unnamed.size());
  name_threads_needing_naming(connection, unnamed, factory_);
}

void KGTaskRunner::pre_cache_contexts() {
  if (!options_.pre_cache) return;
  // A failure ends here, so it doesn't reach iterate_communities() and lengthen the wait after a
  // pass that succeeded.
  try {
    const auto summarised = options_.pre_cache(factory_);
    if (summarised > 0) runner_logger()->info("Pre-cached {} entity context summaries", summarised);
  } catch (const std::exception& error) {
    runner_logger()->debug("Entity context pre-cache failed: {}", error.what());
  }
}

// After a reset, once person entities exist again, their links to what the people's notes name.
void KGTaskRunner::relink_person_notes_if_asked(Connection& connection) {
  if (!options_.relink_person_notes || state_value(connection, PERSON_NOTES_RELINK_KEY) != "true") return;
  // Without a person entity yet, the request stays "true" and is looked at again by the next pass
  // that is due.
  if (!connection.query_one("SELECT 1 AS found FROM kg_entities WHERE entity_type = 'person' LIMIT 1")) return;
  // Runs before the request is cleared: if it throws, the key keeps "true" and a later pass tries
  // again.
  options_.relink_person_notes(connection);
  database::Transaction transaction(connection);
  set_state_value(connection, PERSON_NOTES_RELINK_KEY, "");
  transaction.commit();
  runner_logger()->info("Person-note links re-derived after the reset");
}

std::chrono::milliseconds KGTaskRunner::iterate_items() {
  try {
    TrackedConnection connection(*this);
    // The graph is derived from the content and its marks: what a power cut takes, the next
    // cycles redo, so its commits do not wait for the disk.
    const database::UnsyncedCommits unsynced(*connection);
    if (!is_kg_activated(*connection)) return options_.activation_check_interval;
    // Read once, so that the limit, the skipping of embeddings and the wait agree even if the
    // power state changes during the cycle.
    const bool battery = _on_battery();
    run_item_cycle(*connection, battery ? options_.battery_limit : options_.plugged_limit, battery);
    return battery ? options_.battery_interval : options_.plugged_interval;
  } catch (const std::exception& error) {
    if (!stopping_) runner_logger()->error("KG main loop error: {}", error.what());
    return options_.error_pause;
  }
}

CycleReport KGTaskRunner::run_item_cycle(Connection& connection, std::size_t limit, bool skip_embeddings) {
  const auto report = item_cycle_.run(connection, limit, skip_embeddings);
  // A report without a finish time leaves the earlier last_cycle_ in place. The mutex is taken
  // only now, so get_state() never waits for a running cycle.
  if (!report.finished_at.empty()) {
    runtime::MutexLock lock(mutex_);
    last_cycle_ = report;
  }
  return report;
}

void KGTaskRunner::_process_item_entities(Connection& connection, const std::string& content_type,
                                          const std::string& content_id,
                                          const std::optional<std::set<std::string>>& self_person_ids) {
  item_cycle_.process_item(connection, {content_type, content_id, ""}, self_person_ids);
}

namespace {
// constinit has the slot initialised at compile time, so it can be used whatever the order in
// which other globals are set up.
constinit runtime::Slot<KGTaskRunner> runner_slot;
}  // namespace

std::shared_ptr<KGTaskRunner> init_kg_runner(database::ConnectionFactory factory, RunnerOptions options) {
  // A holder of an earlier runner's pointer keeps that runner alive; its destructor, and the
  // stop() in it, come only when the last pointer goes.
  return runner_slot.install(std::make_shared<KGTaskRunner>(std::move(factory), std::move(options)));
}

std::shared_ptr<KGTaskRunner> get_kg_runner() { return runner_slot.get(); }

}  // namespace zoral::kg
