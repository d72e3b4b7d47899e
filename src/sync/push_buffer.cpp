// The push buffer: queue rows written inside the caller's transaction, per-item debounce timers
// on the event loop, and flushes on the buffer's own worker that read the queue table in batches.
#include "sync/push_buffer.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <unordered_set>

#include "log/log.hpp"
#include "sync/bookkeeping.hpp"
#include "sync/client.hpp"
#include "sync/constants.hpp"
#include "sync/credentials.hpp"
#include "sync/device_sync_lock.hpp"
#include "sync/item_format.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"

namespace zoral::sync {
namespace {

using Json = nlohmann::ordered_json;

auto logger() { return log::get("zoral.sync.push"); }

std::atomic<std::shared_ptr<PushBuffer>>& slot() {
  static std::atomic<std::shared_ptr<PushBuffer>> buffer;
  return buffer;
}

bool device_is_registered() { return get_credential_manager().is_registered(); }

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

std::int64_t count_unpushed(const database::ConnectionFactory& factory) {
  auto connection = factory();
  return connection->query_one("SELECT COUNT(*) AS n FROM sync_push_queue WHERE pushed_at IS NULL")->operator[]("n").as_int();
}

// An upsert can never be sent when its type has no table or its row is gone.
bool item_is_gone(database::Connection& connection, const std::string& content_id, std::string_view content_type) {
  if (content_type == "settings") return false;
  const auto table = content_type_table(content_type);
  if (!table) return true;
  return !connection.query_one("SELECT 1 FROM " + std::string(*table) + " WHERE id = ?", {content_id});
}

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
// Where an item's kind stands in CONTENT_TYPE_ORDER.
std::size_t type_rank(const Json& item) {
  const auto type = item.value("content_type", "");
  return static_cast<std::size_t>(std::find(CONTENT_TYPE_ORDER.begin(), CONTENT_TYPE_ORDER.end(), type) -
                                  CONTENT_TYPE_ORDER.begin());
}

// A batch goes out with the kinds that others name first, so that the receiving device has a
// note's tag and people when the note arrives: a note applied before its tag would make a tag of
// its own under another id, and the tag's own item would then clash with it.
void put_named_kinds_first(Json& items) {
  std::stable_sort(items.begin(), items.end(),
                   [](const Json& a, const Json& b) { return type_rank(a) < type_rank(b); });
}

std::string blob_hash_of(const Json& item) { return utils::sha256_hex(utils::dump_spaced_ascii(item.value("blob", Json()))); }

}  // namespace

// One row of a batch that went out: its change counter, so that only that change is marked.
struct PushBuffer::SentItem {
  std::string content_id, content_type;
  std::int64_t change_seq;
  std::string blob_hash;
};

// Where a flush has got to in the queue's order (queued_at, then content_id).
struct PushBuffer::Cursor {
  std::string queued_at, content_id;
};

PushBuffer::PushBuffer(database::ConnectionFactory factory, PushBufferOptions options)
    : factory_(std::move(factory)),
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : runtime::make_loop_clock()),
      is_registered_(options_.is_registered ? options_.is_registered : device_is_registered),
      push_(options_.push ? options_.push : push_through_client),
      next_retry_wait_(options_.retry_initial) {}

PushBuffer::~PushBuffer() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
    retry_timer_.reset();
  }
  worker_.join();
}

void PushBuffer::enqueue(database::Connection& connection, const std::string& content_id,
                         std::string_view content_type, std::string_view operation) {
  try {
    if (!is_registered_()) return;
    write_queue_row(connection, content_id, content_type, operation);
  } catch (const std::exception& error) {
    logger()->error("[SyncV2] Failed to persist to push queue: {}", error.what());
    return;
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
    std::lock_guard lock(mutex_);
    stopped_ = true;
    pending_.clear();
    retry_timer_.reset();
  }
  wait_idle();
}

void PushBuffer::set_event_loop(asio::io_context& loop) { clock_->attach(loop); }

void PushBuffer::set_has_peer_devices(bool value) {
  {
    std::lock_guard lock(mutex_);
    if (has_peers_ == value) return;
    has_peers_ = value;
  }
  if (!value) {
    logger()->info("[SyncV2] No peer devices — push paused");
    return;
  }
  logger()->info("[SyncV2] Peer device(s) detected — push enabled");
  try {
    const auto waiting = count_unpushed(factory_);
    if (waiting > 0) logger()->info("[SyncV2] Flushing {} queued item(s) after peer detection", waiting);
  } catch (const std::exception& error) {
    logger()->warn("[SyncV2] Could not count queued items: {}", error.what());
  }
  schedule_flush();
}

bool PushBuffer::has_peer_devices() const {
  std::lock_guard lock(mutex_);
  return has_peers_;
}

void PushBuffer::load_unpushed() {
  try {
    const auto waiting = count_unpushed(factory_);
    if (waiting == 0) return;
    logger()->info("[SyncV2] Loading {} unpushed item(s) from crash recovery", waiting);
    schedule_flush();
  } catch (const std::exception& error) {
    logger()->error("[SyncV2] Failed to load unpushed items: {}", error.what());
  }
}

void PushBuffer::flush_all() {
  {
    std::lock_guard lock(mutex_);
    pending_.clear();
  }
  flush();
}

void PushBuffer::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return !flush_scheduled_ && !flush_running_; });
}

void PushBuffer::arm_debounce(const std::string& content_id) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const auto now = clock_->now();
  auto [entry, fresh] = pending_.try_emplace(content_id);
  if (fresh) entry->second.first_queued_at = now;
  const auto due = std::max(now, std::min(now + options_.debounce, entry->second.first_queued_at + options_.hard_deadline));
  const auto generation = ++next_generation_;
  entry->second.generation = generation;
  entry->second.timer = clock_->start_timer(due, [weak = weak_from_this(), content_id, generation] {
    if (auto self = weak.lock()) self->debounce_fired(content_id, generation);
  });
  // Without an event loop there is no timer: the row waits in the table for the next flush.
  if (!entry->second.timer) pending_.erase(entry);
}

void PushBuffer::debounce_fired(const std::string& content_id, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    const auto entry = pending_.find(content_id);
    // A later change replaced the entry: its own timer decides.
    if (entry == pending_.end() || entry->second.generation != generation) return;
    pending_.erase(entry);
  }
  schedule_flush();
}

void PushBuffer::schedule_flush() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || flush_scheduled_) return;
    flush_scheduled_ = true;
  }
  // The worker is joined before the buffer dies, so `this` outlives the task.
  asio::post(worker_, [this] { run_scheduled_flush(); });
}

void PushBuffer::run_scheduled_flush() {
  {
    std::lock_guard lock(mutex_);
    flush_scheduled_ = false;
    flush_running_ = true;
  }
  flush();
  {
    std::lock_guard lock(mutex_);
    flush_running_ = false;
  }
  idle_.notify_all();
}

void PushBuffer::flush() {
  if (!has_peer_devices()) return;
  std::lock_guard one_at_a_time(device_sync_lock());
  try {
    auto connection = factory_();
    Cursor cursor;
    while (flush_batch(*connection, cursor)) {
    }
    push_succeeded();
  } catch (const std::exception& error) {
    push_failed(error);
  }
}

bool PushBuffer::flush_batch(database::Connection& connection, Cursor& cursor) {
  const auto batch_size = static_cast<std::size_t>(options_.batch_size);
  // Rows still in their debounce are passed over, so read enough to fill a batch without them.
  const auto rows = connection.query(
      "SELECT content_id, content_type, operation, queued_at, change_seq FROM sync_push_queue "
      "WHERE pushed_at IS NULL AND (queued_at, content_id) > (?, ?) ORDER BY queued_at, content_id LIMIT ?",
      {cursor.queued_at, cursor.content_id, static_cast<std::int64_t>(batch_size + pending_count())});
  if (rows.empty()) return false;
  std::vector<SentItem> sent;
  Json items = Json::array();
  for (const auto& row : rows) {
    if (sent.size() == batch_size) break;
    cursor = {row["queued_at"].as_text(), row["content_id"].as_text()};
    if (is_pending(cursor.content_id)) continue;
    if (auto item = build_item(connection, row)) {
      sent.push_back({cursor.content_id, row["content_type"].as_text(), row["change_seq"].as_int(), blob_hash_of(*item)});
      items.push_back(std::move(*item));
    }
  }
  put_named_kinds_first(items);
  if (!sent.empty()) record_push(connection, sent, push_(items));
  return true;
}

std::optional<Json> PushBuffer::build_item(database::Connection& connection, const database::Row& row) {
  const auto& content_id = row["content_id"].as_text();
  const auto& content_type = row["content_type"].as_text();
  const auto& operation = row["operation"].as_text();
  if (auto item = serialize_for_push(connection, content_id, content_type, operation)) return item;
  // A serializer failure may pass; an item that is gone never comes back, so it is settled.
  if (item_is_gone(connection, content_id, content_type)) {
    logger()->info("[SyncV2] Nothing to push for {} {}: the item no longer exists; settled", content_type, content_id);
    mark_pushed(connection, content_id, row["change_seq"].as_int());
  }
  return std::nullopt;
}

void PushBuffer::record_push(database::Connection& connection, const std::vector<SentItem>& sent, const Json& reply) {
  const int accepted = reply.value("accepted", 0);
  const std::string server_timestamp = reply.value("server_timestamp", "");
  const auto rejected = rejected_ids(reply);
  logger()->info("[SyncV2] Pushed {} item(s), {} rejected", accepted, rejected.size());
  database::Transaction transaction(connection);
  for (const auto& item : sent) {
    mark_pushed(connection, item.content_id, item.change_seq);
    if (rejected.contains(item.content_id)) continue;
    write_sync_metadata(connection, item.content_id, item.content_type, server_timestamp, server_timestamp,
                        item.blob_hash);
  }
  if (!server_timestamp.empty()) set_sync_state(connection, "last_push_at", server_timestamp);
  transaction.commit();
}

void PushBuffer::push_failed(const std::exception& error) {
  logger()->error("[SyncV2] Push failed: {}", error.what());
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  const auto wait = next_retry_wait_;
  next_retry_wait_ = std::min(wait * 2, options_.retry_max);
  retry_timer_ = clock_->start_timer(clock_->now() + wait, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->schedule_flush();
  });
}

void PushBuffer::push_succeeded() {
  std::lock_guard lock(mutex_);
  next_retry_wait_ = options_.retry_initial;
  retry_timer_.reset();
}

bool PushBuffer::is_pending(const std::string& content_id) const {
  std::lock_guard lock(mutex_);
  return pending_.contains(content_id);
}

std::size_t PushBuffer::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

std::shared_ptr<PushBuffer> init_push_buffer(database::ConnectionFactory factory, PushBufferOptions options) {
  auto buffer = std::make_shared<PushBuffer>(std::move(factory), std::move(options));
  install_push_buffer(buffer);
  return buffer;
}

std::shared_ptr<PushBuffer> get_push_buffer() { return slot().load(); }

void install_push_buffer(std::shared_ptr<PushBuffer> buffer) {
  install_outbox(buffer);
  slot().store(std::move(buffer));
}

}  // namespace zoral::sync
