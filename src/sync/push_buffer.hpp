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
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database/connection.hpp"
#include "runtime/background_service.hpp"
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

class PushBuffer : public runtime::BackgroundService,
                   public Outbox,
                   public std::enable_shared_from_this<PushBuffer> {
 public:
  // Create it with std::make_shared (or init_push_buffer): timers hold weak references.
  explicit PushBuffer(database::ConnectionFactory factory, PushBufferOptions options = {});
  ~PushBuffer() override;
  PushBuffer(const PushBuffer&) = delete;
  PushBuffer& operator=(const PushBuffer&) = delete;

  // Writes the change's queue row on `connection`, inside the caller's open transaction, so that
  // the row commits or rolls back with the change; then, once that transaction has committed,
  // (re)starts the item's debounce. Drops the change while no device is registered for device
  // sync (a registered device whose secret cannot be read now keeps its changes). Throws PushQueueError when the row cannot be written: the change must then roll
  // back, since it would never travel.
  void enqueue(database::Connection& connection, const std::string& content_id, std::string_view content_type,
               std::string_view operation) override;

  // The start-up place: timers move to the loop, and the rows left unpushed by the last run
  // are flushed (once peers are known). The shut-down place: stop() flushes what waits.
  void start(asio::io_context& loop) override;
  void stop() noexcept override;

  void set_event_loop(asio::io_context& loop);
  // True once at least two active devices share the account; turning true drains the queue.
  void set_has_peer_devices(bool value);
  bool has_peer_devices() const;
  // Start-up: the changes the cloud service refused in the last run may go again, and one flush
  // of every unpushed queue row is scheduled (logged when there are any).
  void load_unpushed();
  // Cancels every debounce and flushes on the calling thread, all waiting rows included.
  void flush_all();
  // Waits until no flush or other task of the buffer is scheduled or running.
  void wait_idle();

 private:
  struct Pending {
    PushClock::time_point first_queued_at;
    std::uint64_t generation = 0;
    std::unique_ptr<PushClock::Timer> timer;
  };
  struct QueuedChange;
  struct Outgoing;
  struct Answered;

  // Whether the device holds sync credentials; a failing read counts as not.
  bool registered() const;
  void arm_debounce(const std::string& content_id);
  void debounce_fired(const std::string& content_id, std::uint64_t generation);
  // Posts one flush to the worker, unless one is posted already or a failed push backs off
  // (its retry flush will carry every waiting row).
  void schedule_flush();
  void run_scheduled_flush();
  // Runs `task` on the worker; wait_idle waits for it.
  void post_task(std::function<void()> task);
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
  void resend_later(std::span<const Outgoing> batch);
  void resend_due(std::uint64_t key, const std::vector<std::string>& content_ids);
  // Backs off: the retry flush comes after the schedule's next wait, or after the wait that a
  // rate-limited reply's Retry-After asks for.
  void push_failed(const std::exception& error);
  void retry_due();
  void push_succeeded();
  bool is_pending(const std::string& content_id) const;

  const database::ConnectionFactory factory_;
  const PushBufferOptions options_;
  const std::shared_ptr<PushClock> clock_;
  const std::function<bool()> is_registered_;
  const Pusher push_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable idle_;
  std::unordered_map<std::string, Pending> pending_;  // items in their debounce
  std::uint64_t next_generation_ = 0;
  bool has_peers_ = false;
  bool flush_scheduled_ = false;
  bool flush_running_ = false;
  bool stopped_ = false;
  int tasks_waiting_ = 0;  // posted to the worker and not finished
  std::chrono::milliseconds next_retry_wait_;
  std::unique_ptr<PushClock::Timer> retry_timer_;
  bool backing_off_ = false;  // from a failed push until its retry timer fires or a push succeeds
  std::unordered_map<std::uint64_t, std::unique_ptr<PushClock::Timer>> resend_timers_;

  // Last: joined first, while everything its flushes use still lives.
  asio::thread_pool worker_{1};
};

// Creates the process-wide buffer, which get_push_buffer returns from then on, and returns it.
std::shared_ptr<PushBuffer> init_push_buffer(database::ConnectionFactory factory, PushBufferOptions options = {});

// The process-wide push buffer, or nullptr when none was created (before start-up, and always
// in zoral-mcp-server: its writes are never pushed). Thread-safe.
std::shared_ptr<PushBuffer> get_push_buffer();

// Makes `buffer` the process-wide push buffer and the installed outbox (nullptr removes it).
void install_push_buffer(std::shared_ptr<PushBuffer> buffer);

}  // namespace zoral::sync
