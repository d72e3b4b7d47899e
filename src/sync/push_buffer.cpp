// The push buffer: queue rows written inside the caller's transaction, keyed timers for the
// debounces, resends and back-off, and flushes on the buffer's own worker that read the queue
// table in batches.
#include "sync/push_buffer.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <tuple>
#include <unordered_set>

#include "http/client.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "runtime/slot.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/client.hpp"
#include "sync/constants.hpp"
#include "sync/credentials.hpp"
#include "sync/device_sync_lock.hpp"
#include "sync/errors.hpp"
#include "sync/item_format.hpp"
#include "sync/merge.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using Json = nlohmann::ordered_json;

auto push_buffer_logger() { return log::get("zoral.sync.push"); }

constinit runtime::Slot<PushBuffer> push_buffer_slot;

using IfWaiting = runtime::KeyedTimers::IfWaiting;
using Scheduled = runtime::KeyedTimers::Scheduled;

// The timers' keys (see the buffer's declaration).
constexpr std::string_view kDebouncePrefix = "item:";
constexpr std::string_view kRetryKey = "retry";
std::string debounce_key(const std::string& content_id) { return std::string(kDebouncePrefix) + content_id; }
std::string resend_key(std::uint64_t number) { return "resend:" + std::to_string(number); }

bool device_is_registered() { return get_credential_manager().has_registered_device(); }

Json push_through_client(const Json& items) {
  const auto client = get_sync_v2_client();
  if (!client) throw std::runtime_error("No sync V2 client available for push");
  return client->push(items);
}

// The queue row of a change: written anew, pushed_at cleared, change_seq counted up so that a
// push in flight for an earlier change cannot mark this one.
void write_queue_row(database::Connection& connection, const std::string& content_id, std::string_view content_type,
                     std::string_view operation) {
  connection.execute(
      "INSERT INTO sync_push_queue (content_id, content_type, operation, queued_at, pushed_at, change_seq) "
      "VALUES (?, ?, ?, datetime('now'), NULL, 1) ON CONFLICT (content_id) DO UPDATE SET "
      "content_type = excluded.content_type, operation = excluded.operation, queued_at = excluded.queued_at, "
      "pushed_at = NULL, change_seq = sync_push_queue.change_seq + 1",
      {content_id, content_type, operation});
}

void mark_pushed(database::Connection& connection, const std::string& content_id, std::int64_t change_seq) {
  connection.execute(
      "UPDATE sync_push_queue SET pushed_at = datetime('now') WHERE content_id = ? AND change_seq = ? "
      "AND pushed_at IS NULL",
      {content_id, change_seq});
}

// The queue row as if the item had changed again: its current state goes with the next flush.
void mark_changed_again(database::Connection& connection, const std::string& content_id) {
  connection.execute(
      "UPDATE sync_push_queue SET pushed_at = NULL, change_seq = change_seq + 1 WHERE content_id = ?", {content_id});
}

std::int64_t count_unpushed(const database::ConnectionFactory& factory) {
  auto connection = factory();
  return connection->query_one("SELECT COUNT(*) AS n FROM sync_push_queue WHERE pushed_at IS NULL")->operator[]("n").as_int();
}

// How many answered changes a flush records per transaction: a commit per pushed batch costs more
// than the batch's own writes, and one transaction for a whole large flush would keep other writers
// waiting too long.
constexpr std::size_t kAnswersPerCommit = 1000;

std::unordered_set<std::string> rejected_ids(const Json& reply) {
  std::unordered_set<std::string> ids;
  const auto rejected = reply.find("rejected");
  if (rejected == reply.end() || !rejected->is_array()) return ids;
  for (const auto& entry : *rejected) {
    if (entry.is_object() && entry.contains("content_id") && entry["content_id"].is_string())
      ids.insert(entry["content_id"].get<std::string>());
  }
  return ids;
}

// The hash the pull compares versions of one instant by; a delete's null blob hashes as "null".
std::string blob_hash_of(const Json& item) { return utils::sha256_hex(utils::dump_spaced_ascii(item.value("blob", Json()))); }

// Where a kind stands in the sync order; a kind that does not travel after all that do.
std::size_t type_rank(std::string_view type_name) {
  const models::ContentType* type = models::find_content_type(type_name);
  if (!type || !type->sync_rank) return models::synced_content_types().size();
  return static_cast<std::size_t>(*type->sync_rank);
}

// How many parents a folder has, so that parents travel first; a loop stops the count.
std::size_t folder_depth(database::Connection& connection, const std::string& folder_id) {
  constexpr std::size_t kDeepest = 64;
  std::size_t depth = 0;
  std::string id = folder_id;
  while (depth < kDeepest) {
    const auto row = connection.query_one("SELECT parent_id FROM folders WHERE id = ?", {id});
    if (!row || !row->text("parent_id")) break;
    id = *row->text("parent_id");
    ++depth;
  }
  return depth;
}

// What a failed push tells about the items it carried.
enum class PushFailure {
  transient,        // not sent, or failed for now (connection, 408, 429, 5xx): back off, send again
  unknown_outcome,  // sent, and no answer (time-out, connection lost): it may still be accepted
  refused,          // a lasting refusal of something in the batch (413 and the other 4xx)
};

PushFailure classify(const std::exception& error) {
  if (const auto* transport = dynamic_cast<const http::TransportError*>(&error))
    return transport->kind() == http::TransportError::Kind::kConnect ? PushFailure::transient
                                                                     : PushFailure::unknown_outcome;
  const auto* refusal = dynamic_cast<const SyncV2Error*>(&error);
  if (!refusal || dynamic_cast<const SyncV2ConnectionError*>(&error)) return PushFailure::transient;
  const int status = refusal->status();
  if (status < 400 || status >= 500 || status == 408 || status == 429) return PushFailure::transient;
  // The device's own standing (signature, rights, staleness): every item would be refused alike.
  if (status == 401 || status == 403 || status == 410) return PushFailure::transient;
  return PushFailure::refused;
}

// The wait a rate-limited push's Retry-After asks for, on device sync's time scale.
std::optional<std::chrono::milliseconds> requested_wait(const std::exception& error) {
  const auto* limited = dynamic_cast<const SyncV2RateLimitError*>(&error);
  if (!limited || !limited->retry_after()) return std::nullopt;
  return sync_delay(static_cast<double>(limited->retry_after()->count()));
}

}  // namespace

// One queued change as the flush read it: its change counter, so that only that change is marked.
struct PushBuffer::QueuedChange {
  std::string content_id, content_type, operation;
  std::int64_t change_seq;
};

// A queued change with the push item built from it.
struct PushBuffer::Outgoing {
  QueuedChange change;
  Json item;
  std::string blob_hash;
};

// A change the service answered for, waiting to be recorded with the other answers of its flush.
struct PushBuffer::Answered {
  QueuedChange change;
  std::string blob_hash, server_timestamp;
  bool rejected;
  Json blob;  // as sent, with its parts' stamps
};

PushBuffer::PushBuffer(database::ConnectionFactory factory, PushBufferOptions options)
    : factory_(std::move(factory)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : runtime::make_loop_clock()),
      is_registered_(options_.is_registered ? options_.is_registered : device_is_registered),
      push_(options_.push ? options_.push : push_through_client),
      next_retry_wait_(options_.retry_initial),
      timers_(1, clock_) {
  // Taking attempts at once: a clock of the loop starts its timers once set_event_loop attached it.
  timers_.start();
}

PushBuffer::~PushBuffer() {
  {
    runtime::MutexLock lock(mutex_);
    stopped_ = true;
  }
  timers_.stop();
  worker_.join();
}

bool PushBuffer::registered() const {
  try {
    return is_registered_();
  } catch (const std::exception& error) {
    push_buffer_logger()->warn("[SyncV2] Could not read the sync credentials: {}", error.what());
    return false;
  }
}

namespace {

// What the user's change of the item touched: its state in this open transaction against the
// last committed one, which a second connection still reads, and the parts it `stated` whatever
// value they held (those also lose their stored stamps, so they count as changed even where the
// value is the one last shared). A change the pull queues on its own account touches nothing of
// the user's.
void record_users_change(database::Connection& connection, const database::ConnectionFactory& factory,
                         const std::string& content_id, std::string_view content_type, const PartKeys& stated) {
  if (ApplyingSyncScope::active()) return;
  const auto after = current_blob(connection, content_id, content_type);
  if (!after) return;
  const auto before = current_blob(*factory(), content_id, content_type);
  PartKeys touched = parts_changed_between(before, *after);
  touched.insert(stated.begin(), stated.end());
  record_touched_parts(connection, content_id, touched);
  forget_stamps_of_parts(connection, content_id, stated);
}

}  // namespace

void PushBuffer::enqueue(database::Connection& connection, const std::string& content_id,
                         std::string_view content_type, std::string_view operation, StatedColumns stated) {
  if (!registered()) return;
  try {
    write_queue_row(connection, content_id, content_type, operation);
    if (operation == OP_UPSERT)
      record_users_change(connection, factory_, content_id, content_type, parts_of_columns(content_type, stated));
  } catch (const std::exception& error) {
    push_buffer_logger()->error("[SyncV2] Failed to persist to push queue: {}", error.what());
    throw PushQueueError(std::string("The change could not be queued for device sync: ") + error.what());
  }
  connection.after_commit([weak = weak_from_this(), content_id] {
    if (auto self = weak.lock()) self->arm_debounce(content_id);
  });
}

void PushBuffer::start(asio::io_context& loop) {
  set_event_loop(loop);
  load_unpushed();
}

void PushBuffer::stop() noexcept {
  flush_all();
  {
    runtime::MutexLock lock(mutex_);
    stopped_ = true;
  }
  timers_.stop();
  wait_idle();
}

void PushBuffer::set_event_loop(asio::io_context& loop) { clock_->attach(loop); }

void PushBuffer::set_has_peer_devices(bool value) {
  {
    runtime::MutexLock lock(mutex_);
    if (has_peers_ == value) return;
    has_peers_ = value;
  }
  if (!value) {
    push_buffer_logger()->info("[SyncV2] No peer devices — push paused");
    return;
  }
  push_buffer_logger()->info("[SyncV2] Peer device(s) detected — push enabled");
  try {
    const auto waiting = count_unpushed(factory_);
    if (waiting > 0) push_buffer_logger()->info("[SyncV2] Flushing {} queued item(s) after peer detection", waiting);
  } catch (const std::exception& error) {
    push_buffer_logger()->warn("[SyncV2] Could not count queued items: {}", error.what());
  }
  schedule_flush();
}

bool PushBuffer::has_peer_devices() const {
  runtime::MutexLock lock(mutex_);
  return has_peers_;
}

void PushBuffer::load_unpushed() {
  try {
    factory_()->execute("DELETE FROM sync_push_refusals");
    const auto waiting = count_unpushed(factory_);
    if (waiting == 0) return;
    push_buffer_logger()->info("[SyncV2] Loading {} unpushed item(s) from crash recovery", waiting);
    schedule_flush();
  } catch (const std::exception& error) {
    push_buffer_logger()->error("[SyncV2] Failed to load unpushed items: {}", error.what());
  }
}

void PushBuffer::flush_all() {
  timers_.cancel_where([](const std::string& key) { return key.starts_with(kDebouncePrefix); });
  flush();
}

void PushBuffer::wait_idle() {
  timers_.wait_until_none_active();  // the attempts that came due have scheduled their flushes
  runtime::UniqueLock lock(mutex_);
  while (flush_scheduled_ || flush_running_) idle_.wait(lock);
}

void PushBuffer::arm_debounce(const std::string& content_id) {
  // Stopped, or no event loop yet: the row waits in the table for the next flush.
  timers_.schedule(debounce_key(content_id), options_.debounce, [this] { schedule_flush(); }, IfWaiting::replace,
                   options_.hard_deadline);
}

void PushBuffer::schedule_flush() {
  runtime::MutexLock lock(mutex_);
  if (stopped_ || flush_scheduled_ || backing_off_) return;
  flush_scheduled_ = true;
  // Posted under the lock that stopped_ is set under: the destructor's join runs every flush
  // posted, and `this` outlives it.
  asio::post(worker_, [this] { run_scheduled_flush(); });
}

void PushBuffer::run_scheduled_flush() {
  bool runs;
  {
    runtime::MutexLock lock(mutex_);
    flush_scheduled_ = false;
    // A push that failed after this flush was posted backs off, and its retry carries the rows.
    runs = !backing_off_;
    flush_running_ = runs;
  }
  if (runs) flush();
  {
    runtime::MutexLock lock(mutex_);
    flush_running_ = false;
  }
  idle_.notify_all();
}

void PushBuffer::flush() {
  if (!has_peer_devices()) return;
  std::lock_guard one_at_a_time(device_sync_lock());
  try {
    auto connection = factory_();
    std::vector<Answered> answered;
    try {
      const auto waiting = waiting_changes(*connection);
      for (std::size_t next = 0; next < waiting.size();) {
        next = flush_batch(*connection, waiting, next, answered);
        if (answered.size() >= kAnswersPerCommit) record_answers(*connection, answered);
      }
    } catch (...) {
      // What the service accepted before the failure is recorded all the same.
      record_answers(*connection, answered);
      throw;
    }
    record_answers(*connection, answered);
    push_succeeded();
  } catch (const std::exception& error) {
    push_failed(error);
  }
}

std::vector<PushBuffer::QueuedChange> PushBuffer::waiting_changes(database::Connection& connection) const {
  struct Ranked {
    std::size_t rank, depth;
    QueuedChange change;
  };
  std::vector<Ranked> ranked;
  connection.for_each_row(
      "SELECT q.content_id, q.content_type, q.operation, q.change_seq FROM sync_push_queue AS q"
      " WHERE q.pushed_at IS NULL AND NOT EXISTS (SELECT 1 FROM sync_push_refusals AS r"
      " WHERE r.content_id = q.content_id AND r.change_seq = q.change_seq)"
      " ORDER BY q.queued_at, q.content_id",
      {}, [&](const database::RowView& row) {
        QueuedChange change{std::string(row.text(0)), std::string(row.text(1)), std::string(row.text(2)), row.integer(3)};
        ranked.push_back({type_rank(change.content_type), 0, std::move(change)});
      });
  for (auto& entry : ranked)
    if (entry.change.content_type == models::content_types::folder.name) entry.depth = folder_depth(connection, entry.change.content_id);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    return std::tie(a.rank, a.depth) < std::tie(b.rank, b.depth);
  });
  std::vector<QueuedChange> changes;
  changes.reserve(ranked.size());
  for (auto& entry : ranked) changes.push_back(std::move(entry.change));
  return changes;
}

std::size_t PushBuffer::flush_batch(database::Connection& connection, const std::vector<QueuedChange>& waiting,
                                    std::size_t next, std::vector<Answered>& answered) {
  const auto batch_size = static_cast<std::size_t>(options_.batch_size);
  std::vector<Outgoing> batch;
  for (; next < waiting.size() && batch.size() < batch_size; ++next) {
    // A change still in its debounce goes with its own timer.
    if (is_debouncing(waiting[next].content_id)) continue;
    if (auto outgoing = build_item(connection, waiting[next])) batch.push_back(std::move(*outgoing));
  }
  if (!batch.empty()) send(connection, batch, answered);
  return next;
}

std::optional<PushBuffer::Outgoing> PushBuffer::build_item(database::Connection& connection,
                                                           const QueuedChange& change) {
  if (auto item = serialize_for_push(connection, change.content_id, change.content_type, change.operation)) {
    std::string hash = blob_hash_of(*item);
    return Outgoing{change, std::move(*item), std::move(hash)};
  }
  // A serializer failure may pass; an item that is gone never comes back, so it is settled.
  if (item_is_gone(connection, change.content_id, change.content_type)) {
    push_buffer_logger()->info("[SyncV2] Nothing to push for {} {}: the item no longer exists; settled", change.content_type,
                   change.content_id);
    mark_pushed(connection, change.content_id, change.change_seq);
  }
  return std::nullopt;
}

void PushBuffer::send(database::Connection& connection, std::span<const Outgoing> batch,
                      std::vector<Answered>& answered) {
  Json items = Json::array();
  for (const auto& outgoing : batch) items.push_back(outgoing.item);
  Json reply;
  try {
    reply = push_(items);
  } catch (const std::exception& error) {
    const PushFailure failure = classify(error);
    if (failure == PushFailure::unknown_outcome) resend_later(batch);
    if (failure != PushFailure::refused) throw;
    if (batch.size() == 1) {
      park(connection, batch.front(), error.what());
      return;
    }
    const std::size_t half = batch.size() / 2;
    send(connection, batch.first(half), answered);
    send(connection, batch.subspan(half), answered);
    return;
  }
  const std::string server_timestamp = reply.value("server_timestamp", "");
  const auto rejected = rejected_ids(reply);
  push_buffer_logger()->info("[SyncV2] Pushed {} item(s), {} rejected", reply.value("accepted", 0), rejected.size());
  for (const auto& outgoing : batch)
    answered.push_back({outgoing.change, outgoing.blob_hash, server_timestamp,
                        rejected.contains(outgoing.change.content_id), outgoing.item.value("blob", Json())});
}

void PushBuffer::park(database::Connection& connection, const Outgoing& refused, const std::string& error) {
  push_buffer_logger()->error("[SyncV2] The cloud service refused {} {}; parked until the next start: {}",
                  refused.change.content_type, refused.change.content_id, error);
  connection.execute(
      "INSERT OR REPLACE INTO sync_push_refusals (content_id, content_type, change_seq, error) VALUES (?, ?, ?, ?)",
      {refused.change.content_id, refused.change.content_type, refused.change.change_seq, error});
}

void PushBuffer::record_answers(database::Connection& connection, std::vector<Answered>& answered) {
  if (answered.empty()) return;
  database::Transaction transaction(connection);
  std::string last_push_at;
  for (const auto& answer : answered) {
    const QueuedChange& change = answer.change;
    mark_pushed(connection, change.content_id, change.change_seq);
    forget_touched_parts_once_pushed(connection, change.content_id);
    if (!answer.server_timestamp.empty()) last_push_at = answer.server_timestamp;
    if (answer.rejected) continue;
    write_sync_metadata(connection, change.content_id, change.content_type, answer.server_timestamp,
                        answer.server_timestamp, answer.blob_hash);
    record_accepted_stamps(connection, change.content_id, change.content_type, answer.blob, answer.server_timestamp);
  }
  if (!last_push_at.empty()) set_sync_state(connection, "last_push_at", last_push_at);
  transaction.commit();
  answered.clear();
}

void PushBuffer::resend_later(std::span<const Outgoing> batch) {
  std::vector<std::string> content_ids;
  for (const auto& outgoing : batch) content_ids.push_back(outgoing.change.content_id);
  push_buffer_logger()->warn("[SyncV2] No answer to a push of {} item(s); their current state goes again in {} ms",
                             content_ids.size(), options_.resend_after_unknown.count());
  runtime::MutexLock lock(mutex_);
  timers_.schedule(
      resend_key(++resends_), options_.resend_after_unknown,
      [this, content_ids = std::move(content_ids)] { resend_due(content_ids); }, IfWaiting::keep);
}

void PushBuffer::resend_due(const std::vector<std::string>& content_ids) {
  try {
    auto connection = factory_();
    database::Transaction transaction(*connection);
    for (const auto& content_id : content_ids) mark_changed_again(*connection, content_id);
    transaction.commit();
  } catch (const std::exception& error) {
    push_buffer_logger()->error("[SyncV2] Could not queue the items of an unanswered push again: {}", error.what());
  }
  schedule_flush();
}

void PushBuffer::push_failed(const std::exception& error) {
  push_buffer_logger()->error("[SyncV2] Push failed: {}", error.what());
  runtime::MutexLock lock(mutex_);
  if (stopped_) return;
  const auto scheduled = next_retry_wait_;
  next_retry_wait_ = std::min(scheduled * 2, options_.retry_max);
  const auto wait = requested_wait(error).value_or(scheduled);
  // Under the lock: the retry's attempt, which ends the back-off, cannot overtake its start.
  // Without an event loop there is no timer, and the next trigger flushes as before.
  backing_off_ = timers_.schedule(std::string(kRetryKey), wait, [this] { retry_due(); }, IfWaiting::replace) ==
                 Scheduled::yes;
}

void PushBuffer::retry_due() {
  {
    runtime::MutexLock lock(mutex_);
    backing_off_ = false;
  }
  schedule_flush();
}

void PushBuffer::push_succeeded() {
  runtime::MutexLock lock(mutex_);
  next_retry_wait_ = options_.retry_initial;
  timers_.cancel(std::string(kRetryKey));
  backing_off_ = false;
}

bool PushBuffer::is_debouncing(const std::string& content_id) const {
  return timers_.waiting_delay(debounce_key(content_id)).has_value();
}

std::shared_ptr<PushBuffer> init_push_buffer(database::ConnectionFactory factory, PushBufferOptions options) {
  auto buffer = std::make_shared<PushBuffer>(std::move(factory), std::move(options));
  install_push_buffer(buffer);
  return buffer;
}

std::shared_ptr<PushBuffer> get_push_buffer() { return push_buffer_slot.get(); }

void install_push_buffer(std::shared_ptr<PushBuffer> buffer) {
  install_outbox(buffer);
  push_buffer_slot.install(std::move(buffer));
}

}  // namespace zoral::sync
