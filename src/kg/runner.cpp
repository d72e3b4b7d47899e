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

#include "database/durability.hpp"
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

// What a cycle polled after, to move the marks past the items it visited.
struct Marks {
  const std::vector<ContentItem>& fresh;
  const PollMark& fresh_from;
  const std::vector<ContentItem>& enriched;
  const PollMark& enriched_from;
};

// Owes the embeddings of `owed` and moves each mark past the items visited, in the caller's
// transaction.
void finish_batch(Connection& connection, const std::vector<ContentItem>& owed, const Marks& marks,
                  const std::set<KGTaskRunner::Key>& visited) {
  for (const auto& item : owed) owe_embedding(connection, item.content_type, item.content_id);
  if (const auto mark = mark_after_walk(marks.fresh, visited)) advance_content_hwm(connection, *mark, marks.fresh_from);
  if (const auto mark = mark_after_walk(marks.enriched, visited))
    advance_enrichment_hwm(connection, *mark, marks.enriched_from);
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
    // The graph is derived from the content and its marks: what a power cut takes, the next
    // cycles redo, so its commits do not wait for the disk.
    const database::UnsyncedCommits unsynced(*connection);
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
  std::set<Key> visited;
  std::vector<ContentItem> written;
  const Marks marks{fresh, fresh_from, enriched, enriched_from};
  // The batch's writes in one transaction, its reads done before the write lock is taken: the
  // items' entity steps, and when the cycle may not call the cloud their owed embeddings and the
  // marks. Otherwise the marks move once the embedding step has embedded or owed each item.
  const auto prepared = prepare_items(connection, merged, limit, report, visited);
  if (!prepared.empty() || !visited.empty()) {
    database::Transaction batch(connection);
    written = write_items(connection, prepared, report, visited);
    if (!embed) finish_batch(connection, written, marks, visited);
    batch.commit();
  }
  if (embed && !visited.empty()) {
    const auto owed = embed_items(connection, written, embed);
    database::Transaction finish(connection);
    finish_batch(connection, owed, marks, visited);
    finish.commit();
  }
  if (visited.size() < limit) embed_owed_items(connection, limit - visited.size(), embed, report);
  if (merged.empty() && report.items_done + report.items_failed == 0) return report;
  report.finished_at = utils::now_utc_iso();
  std::lock_guard lock(mutex_);
  last_cycle_ = report;
  return report;
}

// The embedding step of each written item until the cloud cannot be reached; answers the items
// left to owe.
std::vector<ContentItem> KGTaskRunner::embed_items(Connection& connection, const std::vector<ContentItem>& written,
                                                   bool& embed) {
  std::vector<ContentItem> owed;
  for (const auto& item : written) {
    if (!embed || stopping_) {
      owed.push_back(item);
      continue;
    }
    try {
      embed_step(connection, item, embed);
    } catch (const std::exception& error) {
      if (stopping_) throw;  // the marks stay: the items are found again after the restart
      runner_logger()->error("KG embedding of {}/{} failed: {}", item.content_type, item.content_id, error.what());
    }
  }
  return owed;
}

// Reads the entity steps of the first `limit` items, until the budget runs out or the runner
// stops; an item whose reads failed counts as failed and visited.
std::vector<KGTaskRunner::PreparedItem> KGTaskRunner::prepare_items(Connection& connection,
                                                                    const std::vector<ContentItem>& items,
                                                                    std::size_t limit, CycleReport& report,
                                                                    std::set<Key>& visited) {
  std::vector<PreparedItem> prepared;
  for (const auto& item : items) {
    if (prepared.size() + visited.size() == limit || !may_visit_next(connection)) break;
    try {
      prepared.push_back(prepare_item(connection, item));
    } catch (const std::exception& error) {
      if (stopping_) break;
      runner_logger()->error("KG item {}/{} failed: {}", item.content_type, item.content_id, error.what());
      ++report.items_failed;
      visited.insert({item.content_type, item.content_id});
    }
  }
  return prepared;
}

// Inside the batch's transaction: each prepared item's entity step in a savepoint of its own (a
// failing item rolls back alone and counts as failed). Answers the items written; every item
// tried counts as visited.
std::vector<ContentItem> KGTaskRunner::write_items(Connection& connection, const std::vector<PreparedItem>& prepared,
                                                   CycleReport& report, std::set<Key>& visited) {
  std::vector<ContentItem> written;
  if (prepared.empty()) return written;
  const auto self_ids = self_person_ids(connection);
  PeopleSnapshot people;
  for (const auto& entry : prepared) {
    const auto& item = entry.item;
    if (stopping_) break;
    try {
      write_item(connection, entry, self_ids, people);
      written.push_back(item);
      ++report.items_done;
    } catch (const std::exception& error) {
      if (stopping_) break;  // rolled back: the item is found again after the restart
      // SQLite may have ended the whole transaction on its own; then the batch cannot go on.
      if (!connection.in_transaction()) throw;
      runner_logger()->error("KG item {}/{} failed: {}", item.content_type, item.content_id, error.what());
      ++report.items_failed;
    }
    visited.insert({item.content_type, item.content_id});
  }
  return written;
}

bool KGTaskRunner::may_visit_next(Connection& connection) const {
  if (stopping_) return false;
  if (has_budget(connection, "background")) return true;
  runner_logger()->info("Budget exhausted mid-cycle, stopping");
  return false;
}

// Runs the embedding step on an item. The first unreachable or stalled call ends the cycle's
// calls; a failure goes to the retry service.
void KGTaskRunner::embed_step(Connection& connection, const ContentItem& item, bool& embed) {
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
      embed_step(connection, {content_type, content_id, ""}, embed);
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

KGTaskRunner::PreparedItem KGTaskRunner::prepare_item(Connection& connection, const ContentItem& item) const {
  return {item, content_date(connection, item.content_type, item.content_id),
          extract_entities(connection, item.content_type, item.content_id)};
}

void KGTaskRunner::process_item(Connection& connection, const ContentItem& item,
                                const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people) {
  database::Transaction transaction(connection);
  write_item(connection, prepare_item(connection, item), self_person_ids, people);
  transaction.commit();
}

// One transaction (a savepoint inside the batch's): the item's earlier contribution goes, each
// raw entity is resolved and linked in a savepoint of its own (a failing one rolls back alone),
// then the pairs' edges; any other failure rolls back the whole item.
void KGTaskRunner::write_item(Connection& connection, const PreparedItem& prepared,
                              const std::optional<std::set<std::string>>& self_person_ids, PeopleSnapshot& people) {
  const auto& item = prepared.item;
  database::Transaction transaction(connection);
  retract_item_contribution(connection, item.content_type, item.content_id);
  std::vector<EntityEntry> pairs;
  for (const auto& raw : prepared.entities) {
    throw_if_stopping();
    try {
      database::Transaction entity(connection);
      const auto resolved = resolve_entity(connection, raw, people);
      const bool is_self = self_person_ids && resolved.zoral_person_id &&
                           self_person_ids->contains(*resolved.zoral_person_id);
      if (!is_self) store_association(connection, item.content_type, item.content_id, raw, resolved, prepared.date);
      entity.commit();
      if (!is_self) join_pair_list(pairs, raw, resolved);
    } catch (const std::exception& error) {
      // SQLite may have ended the whole transaction on its own; then the item cannot go on.
      if (!connection.in_transaction()) throw;
      runner_logger()->warn("Failed to resolve entity '{}': {}", raw.name, error.what());
    }
  }
  if (pairs.size() >= 2)
    update_cooccurrence_edges(connection, item.content_type, item.content_id, strongest(std::move(pairs)),
                              prepared.date);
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
