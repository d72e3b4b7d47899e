// The knowledge-graph runner (see runner.hpp): scheduling of both loops, the item cycle with its
// marks, the entity step, the community cycle, the power probe and the process-wide runner.
#include "kg/runner.hpp"

#include <asio/post.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "kg/associations.hpp"
#include "kg/community_pass.hpp"
#include "kg/embedding_debts.hpp"
#include "kg/extraction.hpp"
#include "kg/polling.hpp"
#include "kg/retry_service.hpp"
#include "kg/state.hpp"
#include "kg/thread_naming.hpp"
#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
auto runner_logger() { return log::get("zoral.kg"); }

// Thrown inside an item once stop() was called, so the item's transaction rolls back.
struct StopRequested : std::runtime_error {
  StopRequested() : std::runtime_error("KG task runner stopping") {}
};

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return utils::trim(line);
}

// The column that dates each type of item; the row is read whether deleted or not.
std::optional<std::string> content_date(Connection& connection, std::string_view content_type,
                                        const std::string& content_id) {
  static const std::map<std::string_view, std::string> queries = {
      {"note", "SELECT date AS d FROM notes WHERE id = ?"},
      {"read", "SELECT date_added AS d FROM reads WHERE id = ?"},
      {"find", "SELECT created_at AS d FROM finds WHERE id = ?"},
      {"task", "SELECT created_at AS d FROM tasks WHERE id = ?"},
      {"event", "SELECT start_time AS d FROM google_calendar_events WHERE id = ?"},
      {"digest", "SELECT generated_at AS d FROM digests WHERE id = ?"},
  };
  const auto query = queries.find(content_type);
  if (query == queries.end()) return std::nullopt;
  const auto row = connection.query_one(query->second, {content_id});
  return row ? row->text("d") : std::nullopt;
}

// Adds one resolved entity to the item's pair list: each entity once, carrying its raw entity
// of highest confidence (the first on a tie).
void join_pair_list(std::vector<EntityEntry>& pairs, const RawEntity& raw, const ResolvedEntity& resolved) {
  const auto same = std::ranges::find_if(
      pairs, [&](const EntityEntry& entry) { return entry.second.entity_id == resolved.entity_id; });
  if (same == pairs.end())
    pairs.emplace_back(raw, resolved);
  else if (raw.confidence > same->first.confidence)
    *same = {raw, resolved};
}

// At most MAX_PAIRED_ENTITIES entries, those of highest confidence, in their list order.
std::vector<EntityEntry> strongest(std::vector<EntityEntry> pairs) {
  if (pairs.size() <= MAX_PAIRED_ENTITIES) return pairs;
  std::vector<std::size_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    return pairs[a].first.confidence > pairs[b].first.confidence;
  });
  order.resize(MAX_PAIRED_ENTITIES);
  std::ranges::sort(order);
  std::vector<EntityEntry> kept;
  for (const auto i : order) kept.push_back(std::move(pairs[i]));
  return kept;
}

// The new items in their order, then each enriched item not already among them.
std::vector<ContentItem> merged_items(const std::vector<ContentItem>& fresh, const std::vector<ContentItem>& enriched) {
  std::vector<ContentItem> merged = fresh;
  std::set<KGTaskRunner::Key> keys;
  for (const auto& item : fresh) keys.insert({item.content_type, item.content_id});
  for (const auto& item : enriched)
    if (keys.insert({item.content_type, item.content_id}).second) merged.push_back(item);
  return merged;
}

// The last item of the longest prefix of `list` that was visited: the mark may pass only those.
std::optional<ContentItem> mark_after_walk(const std::vector<ContentItem>& list,
                                           const std::set<KGTaskRunner::Key>& visited) {
  std::optional<ContentItem> mark;
  for (const auto& item : list) {
    if (!visited.contains({item.content_type, item.content_id})) break;
    mark = item;
  }
  return mark;
}

}  // namespace

std::set<std::string> self_person_ids(Connection& connection) {
  const auto row = connection.query_one("SELECT value FROM settings WHERE key = 'kg_self_person_ids'");
  const auto list = nlohmann::json::parse(row ? row->text("value").value_or("") : "", nullptr, false);
  std::set<std::string> ids;
  if (list.is_array())
    for (const auto& id : list)
      if (id.is_string()) ids.insert(id.get<std::string>());
  return ids;
}

bool on_battery_from_sysfs(const std::filesystem::path& power_supply_root) {
  std::error_code error;
  bool discharging_battery = false;
  for (std::filesystem::directory_iterator supply(power_supply_root, error), end; !error && supply != end;
       supply.increment(error)) {
    const auto type = first_line(supply->path() / "type");
    if ((type == "Mains" || type == "USB") && first_line(supply->path() / "online") == "1") return false;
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
  explicit TrackedConnection(KGTaskRunner& runner) : runner_(runner), connection_(runner.factory_()) {
    sqlite3_busy_handler(connection_->raw().getHandle(), &KGTaskRunner::busy_wait, &runner_);
    std::lock_guard lock(runner_.mutex_);
    runner_.open_connections_.push_back(connection_.get());
  }
  ~TrackedConnection() {
    {
      std::lock_guard lock(runner_.mutex_);
      std::erase(runner_.open_connections_, connection_.get());
    }
    sqlite3_busy_timeout(connection_->raw().getHandle(), database::kBusyTimeoutMs);
  }
  TrackedConnection(const TrackedConnection&) = delete;
  TrackedConnection& operator=(const TrackedConnection&) = delete;
  Connection& operator*() { return *connection_; }

 private:
  KGTaskRunner& runner_;
  std::unique_ptr<Connection> connection_;
};

int KGTaskRunner::busy_wait(void* runner, int attempts) {
  constexpr auto kStep = std::chrono::milliseconds(10);
  if (static_cast<KGTaskRunner*>(runner)->stopping_) return 0;
  if (attempts * kStep.count() >= database::kBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(kStep);
  return 1;
}

KGTaskRunner::KGTaskRunner(database::ConnectionFactory factory, RunnerOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {}

KGTaskRunner::~KGTaskRunner() {
  stop();
  for (auto& loop : loops_) loop.worker.join();
}

void KGTaskRunner::start(asio::io_context& loop) {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  stopping_ = false;
  ++generation_;
  started_at_ = options_.clock();
  for (auto& each : loops_) each.timer = std::make_unique<asio::steady_timer>(loop);
  arm(kItems, std::chrono::milliseconds(0));
  arm(kCommunities, options_.leiden_interval);
}

void KGTaskRunner::stop() noexcept {
  std::unique_lock lock(mutex_);
  const bool was_running = running_;
  running_ = false;
  started_at_.reset();
  stopping_ = true;
  for (auto& loop : loops_) loop.timer.reset();  // dropped, not only cancelled: the loop may be gone first
  for (auto* connection : open_connections_) sqlite3_interrupt(connection->raw().getHandle());
  iteration_ended_.wait_for(lock, std::chrono::seconds(1), [this] {
    return std::ranges::none_of(loops_, &Loop::in_flight);
  });
  if (was_running) runner_logger()->info("KG task runner stopped");
}

RunnerState KGTaskRunner::get_state() const {
  std::lock_guard lock(mutex_);
  RunnerState state;
  state.running = running_;
  state.main_loop_active = running_ || loops_[kItems].in_flight;
  state.leiden_loop_active = running_ || loops_[kCommunities].in_flight;
  state.last_cycle = last_cycle_;
  if (started_at_)
    state.uptime_seconds = std::chrono::duration_cast<std::chrono::seconds>(options_.clock() - *started_at_).count();
  return state;
}

bool KGTaskRunner::_on_battery() const {
  try {
    return options_.power_probe();
  } catch (const std::exception&) {
    return false;  // an unreadable power state counts as mains
  }
}

void KGTaskRunner::arm(LoopKind kind, std::chrono::milliseconds wait) {
  auto& timer = *loops_[kind].timer;
  timer.expires_after(wait);
  timer.async_wait([weak = weak_from_this(), kind, generation = generation_](const std::error_code& error) {
    if (error) return;  // cancelled
    // The raw pointer is safe: the destructor joins the worker before the runner's members go.
    // A reference held here could be the last one and destroy the worker from its own thread.
    if (auto self = weak.lock())
      asio::post(self->loops_[kind].worker, [runner = self.get(), kind, generation] {
        runner->run_iteration(kind, generation);
      });
  });
}

void KGTaskRunner::run_iteration(LoopKind kind, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || generation != generation_) return;
    loops_[kind].in_flight = true;
  }
  const auto pause = kind == kItems ? iterate_items() : iterate_communities();
  std::lock_guard lock(mutex_);
  loops_[kind].in_flight = false;
  if (running_ && generation == generation_) arm(kind, pause);
  iteration_ended_.notify_all();
}

std::chrono::milliseconds KGTaskRunner::iterate_communities() {
  try {
    TrackedConnection connection(*this);
    if (is_kg_activated(*connection) && !_on_battery()) run_community_cycle(*connection);
    return options_.leiden_interval;
  } catch (const std::exception& error) {
    if (!stopping_) runner_logger()->error("KG Leiden loop error: {}", error.what());
    return options_.community_error_pause + options_.leiden_interval;
  }
}

void KGTaskRunner::run_community_cycle(Connection& connection) {
  if (should_run_leiden(connection)) {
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
  if (!connection.query_one("SELECT 1 AS found FROM kg_entities WHERE entity_type = 'person' LIMIT 1")) return;
  options_.relink_person_notes(connection);
  database::Transaction transaction(connection);
  set_state_value(connection, PERSON_NOTES_RELINK_KEY, "");
  transaction.commit();
  runner_logger()->info("Person-note links re-derived after the reset");
}

std::chrono::milliseconds KGTaskRunner::iterate_items() {
  try {
    TrackedConnection connection(*this);
    if (!is_kg_activated(*connection)) return options_.activation_check_interval;
    const bool battery = _on_battery();
    run_item_cycle(*connection, battery ? options_.battery_limit : options_.plugged_limit, battery);
    return battery ? options_.battery_interval : options_.plugged_interval;
  } catch (const std::exception& error) {
    if (!stopping_) runner_logger()->error("KG main loop error: {}", error.what());
    return options_.error_pause;
  }
}

void KGTaskRunner::throw_if_stopping() const {
  if (stopping_) throw StopRequested();
}

CycleReport KGTaskRunner::run_item_cycle(Connection& connection, std::size_t limit, bool skip_embeddings) {
  CycleReport report;
  if (!has_budget(connection, "background")) return report;
  std::vector<ContentItem> fresh, enriched;
  PollMark fresh_from, enriched_from;
  {
    // One snapshot: the marks read here are the ones the items were polled after.
    TrackedConnection poll(*this);
    database::ReadTransaction snapshot(*poll);
    fresh_from = get_mark(*poll, CONTENT_HWM_KEY);
    enriched_from = get_mark(*poll, ENRICHMENT_HWM_KEY);
    fresh = poll_new_content(*poll, limit);
    enriched = poll_enriched_content(*poll, limit);
  }
  const auto merged = merged_items(fresh, enriched);
  if (!merged.empty()) runner_logger()->info("KG cycle: {} new, {} enriched items", fresh.size(), enriched.size());

  bool embed = !skip_embeddings && is_cloud_allowed(connection);
  const auto visited = visit_items(connection, merged, limit, embed, report);
  if (visited.size() < limit) embed_owed_items(connection, limit - visited.size(), embed, report);
  if (merged.empty() && report.items_done + report.items_failed == 0) return report;
  if (const auto mark = mark_after_walk(fresh, visited)) advance_content_hwm(connection, *mark, fresh_from);
  if (const auto mark = mark_after_walk(enriched, visited)) advance_enrichment_hwm(connection, *mark, enriched_from);
  report.finished_at = utils::now_utc_iso();
  std::lock_guard lock(mutex_);
  last_cycle_ = report;
  return report;
}

// Walks the first `limit` items, each in its own transaction, until the budget runs out or the
// runner stops; answers the keys visited (an item whose steps failed counts as visited).
std::set<KGTaskRunner::Key> KGTaskRunner::visit_items(Connection& connection, const std::vector<ContentItem>& items,
                                                      std::size_t limit, bool& embed, CycleReport& report) {
  if (items.empty()) return {};
  const auto self_ids = self_person_ids(connection);
  PeopleSnapshot people;
  std::set<Key> visited;
  for (const auto& item : items) {
    if (visited.size() == limit || !may_visit_next(connection)) break;
    try {
      process_item(connection, item, self_ids, people);
      embed_or_owe(connection, item, embed);
      ++report.items_done;
    } catch (const std::exception& error) {
      if (stopping_) break;  // rolled back: the item is found again after the restart
      runner_logger()->error("KG item {}/{} failed: {}", item.content_type, item.content_id, error.what());
      ++report.items_failed;
    }
    visited.insert({item.content_type, item.content_id});
  }
  return visited;
}

bool KGTaskRunner::may_visit_next(Connection& connection) const {
  if (stopping_) return false;
  if (has_budget(connection, "background")) return true;
  runner_logger()->info("Budget exhausted mid-cycle, stopping");
  return false;
}

// Embeds the item while the cycle may call the cloud, else keeps it owed. The first unreachable
// or stalled call ends the cycle's calls; a failure goes to the retry service.
void KGTaskRunner::embed_or_owe(Connection& connection, const ContentItem& item, bool& embed) {
  if (!embed) return owe_embedding(connection, item.content_type, item.content_id);
  const auto result = options_.embed(connection, item);
  if (result.shortfall == EmbeddingShortfall::unreachable) {
    runner_logger()->warn("The cloud service cannot be reached; embeddings wait until it can");
    embed = false;
  } else if (result.shortfall == EmbeddingShortfall::failed) {
    const auto& error = result.error.value_or("unknown error");
    runner_logger()->warn("Embedding failed for {}/{}: {}", item.content_type, item.content_id, error);
    if (const auto retries = get_kg_retry_service())
      retries->schedule_embedding_retry(item.content_type, item.content_id, 0, error);
    else
      count_embedding_failure(connection, item.content_type, item.content_id, error);
  }
}

// The owed items' embeddings, longest waiting first, within `limit`.
void KGTaskRunner::embed_owed_items(Connection& connection, std::size_t limit, bool& embed, CycleReport& report) {
  if (!embed) return;
  for (const auto& [content_type, content_id] : owed_embeddings(connection, limit)) {
    if (!embed || !may_visit_next(connection)) break;
    try {
      embed_or_owe(connection, {content_type, content_id, ""}, embed);
      ++report.items_done;
    } catch (const std::exception& error) {
      if (stopping_) break;
      runner_logger()->error("KG embedding of {}/{} failed: {}", content_type, content_id, error.what());
      ++report.items_failed;
    }
  }
}

void KGTaskRunner::_process_item_entities(Connection& connection, const std::string& content_type,
                                          const std::string& content_id,
                                          const std::optional<std::set<std::string>>& self_person_ids) {
  PeopleSnapshot people;
  process_item(connection, {content_type, content_id, ""}, self_person_ids, people);
}

// One transaction: the item's earlier contribution goes, each raw entity is resolved and linked
// in a savepoint of its own (a failing one rolls back alone), then the pairs' edges; any other
// failure rolls back the whole item.
void KGTaskRunner::process_item(Connection& connection, const ContentItem& item,
                                const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people) {
  database::Transaction transaction(connection);
  const auto date = content_date(connection, item.content_type, item.content_id);
  retract_item_contribution(connection, item.content_type, item.content_id);
  std::vector<EntityEntry> pairs;
  for (const auto& raw : extract_entities(connection, item.content_type, item.content_id)) {
    throw_if_stopping();
    try {
      database::Transaction entity(connection);
      const auto resolved = resolve_entity(connection, raw, people);
      const bool is_self = self_person_ids && resolved.zoral_person_id &&
                           self_person_ids->contains(*resolved.zoral_person_id);
      if (!is_self) store_association(connection, item.content_type, item.content_id, raw, resolved, date);
      entity.commit();
      if (!is_self) join_pair_list(pairs, raw, resolved);
    } catch (const std::exception& error) {
      // SQLite may have ended the whole transaction on its own; then the item cannot go on.
      if (!connection.in_transaction()) throw;
      runner_logger()->warn("Failed to resolve entity '{}': {}", raw.name, error.what());
    }
  }
  if (pairs.size() >= 2)
    update_cooccurrence_edges(connection, item.content_type, item.content_id, strongest(std::move(pairs)), date);
  throw_if_stopping();
  transaction.commit();
}

namespace {
constinit runtime::Slot<KGTaskRunner> runner_slot;
}  // namespace

std::shared_ptr<KGTaskRunner> init_kg_runner(database::ConnectionFactory factory, RunnerOptions options) {
  return runner_slot.install(std::make_shared<KGTaskRunner>(std::move(factory), std::move(options)));
}

std::shared_ptr<KGTaskRunner> get_kg_runner() { return runner_slot.get(); }

}  // namespace zoral::kg
