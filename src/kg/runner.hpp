// The knowledge-graph runner's two loops. Timers on the event loop start each iteration on a
// worker thread of its loop. The item loop checks activation, power and budget, polls new and
// enriched content, reads each item's entities, then in one transaction for the whole batch
// resolves them and stores the associations and edges; the embedding step follows the commit
// (or the items are owed in the batch when the cycle may not call the cloud), then the marks
// move; owed embeddings follow the new items. The community loop runs a community pass when one is due (then the
// entity-context pre-cache it is given, when the pass yielded communities), or names the threads
// still unnamed. Touches the graph's tables through the kg functions and the settings'
// kg_self_person_ids.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"
#include "kg/constants.hpp"
#include "kg/embeddings.hpp"
#include "kg/records.hpp"
#include "kg/resolution.hpp"
#include "runtime/background_service.hpp"
#include "runtime/periodic_service.hpp"

namespace zoral::kg {

// Whether the machine runs on battery, from a sysfs power-supply folder: a Mains or USB supply
// online means mains; else a battery (not a device's own) that is discharging means battery;
// anything unreadable counts as mains.
bool on_battery_from_sysfs(const std::filesystem::path& power_supply_root);

// The people that stand for the user (the kg_self_person_ids setting, a JSON list of person
// ids); anything else is none.
std::set<std::string> self_person_ids(database::Connection& connection);

// The embedding step of one item, run after its batch's commit while the cycle may call the
// cloud (mains power, the graph's cloud use on, the cloud reachable so far); otherwise the item
// is owed. The default is embed_item.
using EmbeddingStep = std::function<EmbeddingResult(database::Connection&, const ContentItem&)>;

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

// What the last finished item cycle did.
struct CycleReport {
  std::int64_t items_done = 0;
  std::int64_t items_failed = 0;
  std::string finished_at;  // UTC, ISO 8601
};

struct RunnerState {
  bool running = false;
  std::optional<std::int64_t> uptime_seconds;  // whole seconds since start, while running
  bool main_loop_active = false;
  bool leiden_loop_active = false;
  std::optional<CycleReport> last_cycle;
};

class KGTaskRunner : public runtime::BackgroundService, public std::enable_shared_from_this<KGTaskRunner> {
 public:
  // Create with std::make_shared: the timer keeps a weak reference to the runner.
  KGTaskRunner(database::ConnectionFactory factory, RunnerOptions options = {});
  ~KGTaskRunner() override;
  KGTaskRunner(const KGTaskRunner&) = delete;
  KGTaskRunner& operator=(const KGTaskRunner&) = delete;

  // On the event loop: the first item iteration follows at once, the first community iteration
  // after one Leiden interval.
  void start(asio::io_context& loop) override;
  // Returns within a second: the waiting iteration is cancelled and the item in flight is rolled
  // back (its SQL interrupted, its lock waits given up); marks keep only committed items.
  void stop() noexcept override;

  RunnerState get_state() const;

  // The entity step of one item in one transaction (see runner.cpp); self person ids get no link.
  void _process_item_entities(database::Connection& connection, const std::string& content_type,
                              const std::string& content_id,
                              const std::optional<std::set<std::string>>& self_person_ids = std::nullopt);
  bool _on_battery() const;

  using Key = std::pair<std::string, std::string>;  // content type, content id

  // One item cycle on `connection` (what an iteration runs once activated): budget, polls, the
  // walk over at most `limit` items, owed embeddings within what is left of the limit, and the marks.
  CycleReport run_item_cycle(database::Connection& connection, std::size_t limit, bool skip_embeddings);
  // One community iteration on `connection` once activated and on mains power: a community pass
  // when one is due, else the naming of the threads still unnamed.
  void run_community_cycle(database::Connection& connection);

 private:
  class TrackedConnection;
  enum LoopKind : std::size_t { kItems, kCommunities };
  struct Loop {
    asio::thread_pool worker{1};
    std::unique_ptr<asio::steady_timer> timer;
    bool in_flight = false;
  };

  void arm(LoopKind kind, std::chrono::milliseconds wait);  // under mutex_
  void run_iteration(LoopKind kind, std::uint64_t generation);
  std::chrono::milliseconds iterate_items();
  std::chrono::milliseconds iterate_communities();
  // An item's entity step as read before the write lock: its date and its raw entities.
  struct PreparedItem {
    ContentItem item;
    std::optional<std::string> date;
    std::vector<RawEntity> entities;
  };
  PreparedItem prepare_item(database::Connection& connection, const ContentItem& item) const;
  // The entity step's writes, in a transaction (or a savepoint inside the caller's).
  void write_item(database::Connection& connection, const PreparedItem& prepared,
                  const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people);
  // prepare_item then write_item, in one transaction.
  void process_item(database::Connection& connection, const ContentItem& item,
                    const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people);
  std::vector<PreparedItem> prepare_items(database::Connection& connection, const std::vector<ContentItem>& items,
                                          std::size_t limit, CycleReport& report, std::set<Key>& visited);
  std::vector<ContentItem> write_items(database::Connection& connection, const std::vector<PreparedItem>& prepared,
                                       CycleReport& report, std::set<Key>& visited);
  std::vector<ContentItem> embed_items(database::Connection& connection, const std::vector<ContentItem>& written,
                                       bool& embed);
  void embed_step(database::Connection& connection, const ContentItem& item, bool& embed);
  void pre_cache_contexts();
  void embed_owed_items(database::Connection& connection, std::size_t limit, bool& embed, CycleReport& report);
  bool may_visit_next(database::Connection& connection) const;
  void throw_if_stopping() const;
  void relink_person_notes_if_asked(database::Connection& connection);
  static int busy_wait(void* runner, int attempts);

  database::ConnectionFactory factory_;
  RunnerOptions options_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards everything below but the workers, the timers' calls included
  std::condition_variable iteration_ended_;
  std::array<Loop, 2> loops_;
  bool running_ = false;
  std::uint64_t generation_ = 0;  // one per start: an iteration of an earlier start never re-arms
  std::optional<std::chrono::system_clock::time_point> started_at_;
  std::optional<CycleReport> last_cycle_;
  std::vector<database::Connection*> open_connections_;  // interrupted by stop()
};

// Creates the process-wide runner (replacing any earlier one) and returns it.
std::shared_ptr<KGTaskRunner> init_kg_runner(database::ConnectionFactory factory, RunnerOptions options = {});
// The runner, or nullptr before start-up.
std::shared_ptr<KGTaskRunner> get_kg_runner();

}  // namespace zoral::kg
