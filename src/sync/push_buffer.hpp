// The push buffer: every local change that the user's other devices must see is written to the
// persistent queue (sync_push_queue) inside the transaction of the change itself, debounced per
// item, and pushed in batches to the cloud service once the account has other devices.
#pragma once

#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "runtime/background_service.hpp"
#include "runtime/keyed_timers.hpp"
#include "runtime/thread_annotations.hpp"
#include "runtime/timer_clock.hpp"
#include "sync/constants.hpp"
#include "sync/outbox.hpp"
#include "sync/timing.hpp"

namespace zoral::sync {

// The time the debounce runs on (tests move it by hand).
using PushClock = runtime::TimerClock;

// Sends one batch of push items and returns the cloud service's reply; throws on failure.
using Pusher = std::function<nlohmann::ordered_json(const nlohmann::ordered_json& items)>;

struct PushBufferOptions {
  std::chrono::milliseconds debounce = sync_delay(PUSH_DEBOUNCE_SECONDS);
  std::chrono::milliseconds hard_deadline = sync_delay(PUSH_HARD_DEADLINE_SECONDS);
  std::chrono::milliseconds retry_initial = sync_delay(PUSH_RETRY_INITIAL_SECONDS);
  std::chrono::milliseconds retry_max = sync_delay(PUSH_RETRY_MAX_SECONDS);
  // After a push whose outcome is unknown (no reply in time, or the connection lost after
  // sending), the service may still accept it later and stamp it after newer changes; once this
  // wait has passed, the current state of its items is sent again so that the last stamp is the
  // newest state. The client's own time-out: a late acceptance lands within it.
  std::chrono::milliseconds resend_after_unknown = std::chrono::seconds(REQUEST_TIMEOUT_SECONDS);
  int batch_size = PUSH_BATCH_MAX_ITEMS;
  // Empty: asio steady timers on the event loop handed to set_event_loop.
  std::shared_ptr<PushClock> clock;
  // Empty: whether this installation registered a device, its secret readable now or not (the
  // credential manager's has_registered_device).
  std::function<bool()> is_registered;
  // Empty: the device sync client's push.
  Pusher push;
};

// The life of a queued change. Each item has one row in sync_push_queue; a newer change of the
// item rewrites the row and counts its change_seq up, so that an answer marks only the change
// that was sent.
//   queued       enqueue(): the row is written inside the writer's transaction and commits or
//                rolls back with the change.
//   debouncing   arm_debounce(), once that transaction has committed: the item's timer comes due
//                `debounce` after its latest change and `hard_deadline` after its first at the
//                latest; a flush meanwhile leaves the row alone. (No event loop yet: no timer, and
//                the row goes with the next flush.)
//   waiting      debounce_due(): a flush is scheduled (schedule_flush). Without peer devices
//                the row stays until set_has_peer_devices(true); while a failed push backs off
//                it stays until retry_due() flushes.
//   in flight    flush() -> flush_batch() -> send(): the item's current state is built and sent.
//   pushed       record_answers(): the row sent is marked pushed and its metadata written (an
//                item gone meanwhile is settled by build_item()).
//   parked       park(): a refusal of this item alone; it waits for the next start
//                (load_unpushed) or a newer change of the item.
//   resent       resend_later(): a push without an answer may still land after newer changes;
//                resend_due(), once resend_after_unknown has passed, marks the rows changed again
//                and flushes them. A transient failure backs off instead: push_failed(), then
//                retry_due() with the growing wait (reset by push_succeeded()).
//
// Threads: enqueue() runs on the writer's thread inside its transaction, and arm_debounce() on
// the same thread after its commit. The timers (debounce, resend, retry) fire on the event loop
// (a test clock: on the thread that moves it) and their attempts run on the timers' worker. A
// scheduled flush runs on the buffer's worker; flush_all() flushes on the calling thread (stop()
// does). Every other member may be called from any thread.
//
// Locks: device_sync_lock() keeps a flush apart from a pull and from another flush, and is taken
// before mutex_; mutex_ guards the flags below it and is taken before the timers' own, never
// held across SQL or a push.
//
// Lifetimes: the timers' attempts and the worker's flushes use the buffer through `this`. The
// destructor stops the timers and joins the worker; the timers go first, after their running
// attempts, while everything those use still lives. The after-commit step of enqueue() holds a
// weak reference: a buffer gone by the commit arms nothing.
class PushBuffer : public runtime::BackgroundService,
                   public Outbox,
                   public std::enable_shared_from_this<PushBuffer> {
 public:
  // Create it with std::make_shared (or init_push_buffer): enqueue's after-commit step holds a
  // weak reference.
  explicit PushBuffer(database::ConnectionFactory factory, PushBufferOptions options = {});
  ~PushBuffer() override;
  PushBuffer(const PushBuffer&) = delete;
  PushBuffer& operator=(const PushBuffer&) = delete;

  // Writes the change's queue row on `connection`, inside the caller's open transaction, so that
  // the row commits or rolls back with the change; then, once that transaction has committed,
  // (re)starts the item's debounce. Drops the change while no device is registered for device
  // sync (a registered device whose secret cannot be read now keeps its changes). Throws
  // PushQueueError when the row cannot be written: the change must then roll back, since it
  // would never travel. A user's upsert records the parts it touched, the parts the `stated`
  // columns make among them, which count as changed here until the item is pushed even where
  // their value is the one last shared.
  void enqueue(database::Connection& connection, const std::string& content_id, std::string_view content_type,
               std::string_view operation, StatedColumns stated) override;

  // The start-up place: timers move to the loop, and the rows left unpushed by the last run
  // are flushed (once peers are known). The shut-down place: stop() flushes what waits, drops
  // every timer and waits for the flushes and attempts in flight.
  void start(asio::io_context& loop) override;
  void stop() noexcept override;

  void set_event_loop(asio::io_context& loop);
  // True once at least two active devices share the account; turning true drains the queue.
  void set_has_peer_devices(bool value) ZORAL_EXCLUDES(mutex_);
  bool has_peer_devices() const ZORAL_EXCLUDES(mutex_);
  // Start-up: the changes the cloud service refused in the last run may go again, and one flush
  // of every unpushed queue row is scheduled (logged when there are any).
  void load_unpushed();
  // Cancels every debounce and flushes on the calling thread, all waiting rows included.
  void flush_all();
  // Waits until no timer attempt runs and no flush is scheduled or running.
  void wait_idle() ZORAL_EXCLUDES(mutex_);

 private:
  struct QueuedChange;
  struct Outgoing;
  struct Answered;

  // Whether the device holds sync credentials; a failing read counts as not.
  bool registered() const;
  void arm_debounce(const std::string& content_id);
  // Posts one flush to the worker, unless one is posted already or a failed push backs off
  // (its retry flush will carry every waiting row).
  void schedule_flush() ZORAL_EXCLUDES(mutex_);
  void run_scheduled_flush() ZORAL_EXCLUDES(mutex_);
  void flush();
  // The unpushed, unrefused changes, each after the items it names (kinds in sync order,
  // parent folders before their children), then oldest first.
  std::vector<QueuedChange> waiting_changes(database::Connection& connection) const;
  // Pushes the next batch of `waiting` from `next` on, adding what the service answered to
  // `answered`; answers where the batch ended.
  std::size_t flush_batch(database::Connection& connection, const std::vector<QueuedChange>& waiting,
                          std::size_t next, std::vector<Answered>& answered);
  // The push item of a queued change; nothing when it cannot be built (a gone item is settled).
  std::optional<Outgoing> build_item(database::Connection& connection, const QueuedChange& change);
  // Sends `batch` and adds the reply to `answered`. A lasting refusal is narrowed down, by halves,
  // to the items refused on their own, which are parked while the others go; any other failure is
  // raised.
  void send(database::Connection& connection, std::span<const Outgoing> batch, std::vector<Answered>& answered);
  // A change refused on its own waits for the next start or a newer change of its item.
  void park(database::Connection& connection, const Outgoing& refused, const std::string& error);
  // Marks every answered change pushed and writes its metadata, in one transaction; empties `answered`.
  void record_answers(database::Connection& connection, std::vector<Answered>& answered);
  // Once resend_after_unknown has passed, marks the items changed again and flushes them.
  void resend_later(std::span<const Outgoing> batch) ZORAL_EXCLUDES(mutex_);
  void resend_due(const std::vector<std::string>& content_ids);
  // Backs off: the retry flush comes after the schedule's next wait, or after the wait that a
  // rate-limited reply's Retry-After asks for.
  void push_failed(const std::exception& error) ZORAL_EXCLUDES(mutex_);
  void retry_due() ZORAL_EXCLUDES(mutex_);
  void push_succeeded() ZORAL_EXCLUDES(mutex_);
  // True while the item's debounce waits.
  bool is_debouncing(const std::string& content_id) const;

  const database::ConnectionFactory factory_;
  const PushBufferOptions options_;
  const std::shared_ptr<PushClock> clock_;
  const std::function<bool()> is_registered_;
  const Pusher push_;

  mutable runtime::Mutex mutex_;
  std::condition_variable_any idle_;  // notified when a flush ends
  bool has_peers_ ZORAL_GUARDED_BY(mutex_) = false;
  bool flush_scheduled_ ZORAL_GUARDED_BY(mutex_) = false;
  bool flush_running_ ZORAL_GUARDED_BY(mutex_) = false;
  bool stopped_ ZORAL_GUARDED_BY(mutex_) = false;  // by stop() or the destructor: nothing more is posted
  std::chrono::milliseconds next_retry_wait_ ZORAL_GUARDED_BY(mutex_);
  // From a failed push until its retry attempt runs or a push succeeds.
  bool backing_off_ ZORAL_GUARDED_BY(mutex_) = false;
  std::uint64_t resends_ ZORAL_GUARDED_BY(mutex_) = 0;  // numbers the resend keys

  // Joined by the destructor, while the timers and everything its flushes use still live.
  asio::thread_pool worker_{1};
  // Last: destroyed first, after the attempts that run, which post to the worker and lock mutex_.
  // Keys: "item:<content id>" for each debounce, "resend:<n>" for each push without an answer,
  // "retry" for the back-off.
  runtime::KeyedTimers timers_;
};

// Creates the process-wide buffer, which get_push_buffer returns from then on, and returns it.
std::shared_ptr<PushBuffer> init_push_buffer(database::ConnectionFactory factory, PushBufferOptions options = {});

// The process-wide push buffer, or nullptr when none was created (before start-up, and always
// in zoral-mcp-server: its writes are never pushed). Thread-safe.
std::shared_ptr<PushBuffer> get_push_buffer();

// Makes `buffer` the process-wide push buffer and the installed outbox (nullptr removes it).
void install_push_buffer(std::shared_ptr<PushBuffer> buffer);

}  // namespace zoral::sync
