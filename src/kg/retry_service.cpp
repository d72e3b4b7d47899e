// The knowledge graph's retry service (see retry_service.hpp): counting, the keyed table of
// pending attempts, the attempts themselves and the daily sweep.
#include "kg/retry_service.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

#include "ai/proxy_client.hpp"
#include "kg/embedding_debts.hpp"
#include "kg/embeddings.hpp"
#include "kg/state.hpp"
#include "kg/thread_naming.hpp"
#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/timezone.hpp"

namespace zoral::kg {
namespace {

using database::Connection;
using std::chrono::milliseconds;
using std::chrono::system_clock;

auto retry_service_logger() { return log::get("zoral.kg"); }

// The chunk index is part of the key, so two chunks of one item can wait side by side, while the
// failure count is kept per item: count_embedding_failure is given no chunk.
std::string embedding_key(const std::string& content_type, const std::string& content_id, int chunk_index) {
  return fmt::format("embedding:{}:{}:{}", content_type, content_id, chunk_index);
}

// Shared by the key builder below and the filter in cancel_thread_naming_retries, which finds
// naming attempts by this prefix alone. Embedding keys start with "embedding:" and so never match
// it.
constexpr std::string_view kThreadNamingKeyPrefix = "thread_naming:";
std::string thread_naming_key(const std::string& thread_id) { return std::string(kThreadNamingKeyPrefix) + thread_id; }

std::string local_text(system_clock::time_point at) {
  const std::time_t seconds = system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", local);
}

// The `created_at` form of the moment DAILY_SWEEP_LOOKBACK_DAYS before `now`, in UTC.
std::string sweep_cutoff(system_clock::time_point now) {
  const std::time_t seconds = system_clock::to_time_t(now - std::chrono::days(DAILY_SWEEP_LOOKBACK_DAYS));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", utc);
}

// Drops the fraction instead of rounding: 1500 ms is logged as 1 s.
std::int64_t whole_seconds(milliseconds wait) { return std::chrono::duration_cast<std::chrono::seconds>(wait).count(); }

}  // namespace

// Each kind of operation that the daily sweep covers is registered here; run_daily_sweep visits
// the sources in this order, embeddings first. The lambdas hold a bare `this`, which works because
// they live in a member and the service cannot be copied.
KGRetryService::KGRetryService(database::ConnectionFactory factory, KGRetryOptions options)
    : factory_(std::move(factory)), options_(std::move(options)) {
  sweep_sources_.emplace_back("embedding", [this](Connection& connection, const std::string& cutoff) {
    return sweep_embeddings(connection, cutoff);
  });
  sweep_sources_.emplace_back("thread naming", [this](Connection& connection, const std::string& cutoff) {
    return sweep_thread_namings(connection, cutoff);
  });
}

// Does nothing more than return when stop() was already called, since running_ is false by then.
KGRetryService::~KGRetryService() { stop(); }

// A second call while running changes nothing. running_ has to be set before arm_sweep, which
// returns at once without it, and the lock is released first because arm_sweep takes mutex_
// itself.
void KGRetryService::start(asio::io_context& loop) {
  {
    runtime::MutexLock lock(mutex_);
    if (running_) return;
    running_ = true;
    sweep_timer_ = std::make_unique<asio::steady_timer>(loop);
  }
  timers_.start(loop);
  arm_sweep();
  retry_service_logger()->info("KG retry service started");
}

// Clearing running_ under the lock keeps a sweep that is just ending from arming the timer again.
// The attempt timers are stopped outside the lock, because work on their worker takes mutex_ too,
// through is_running and arm_sweep.
void KGRetryService::stop() noexcept {
  {
    runtime::MutexLock lock(mutex_);
    if (!running_) return;
    running_ = false;
    sweep_timer_.reset();  // dropped, not only cancelled: the loop may be gone before the service
    next_sweep_.reset();
  }
  for (const auto& key : timers_.stop()) retry_service_logger()->debug("Retry cancelled for {}", key);
  retry_service_logger()->info("KG retry service stopped");
}

// Drops only the timers; the failure counts in the database are not touched here.
std::size_t KGRetryService::cancel_thread_naming_retries() {
  const auto cancelled =
      timers_.cancel_where([](const std::string& key) { return key.starts_with(kThreadNamingKeyPrefix); });
  for (const auto& key : cancelled) retry_service_logger()->debug("Retry cancelled for {}", key);
  return cancelled.size();
}

milliseconds KGRetryService::retry_delay(int attempt) const {
  // Raised to 1 before the cast, since a negative attempt turned into size_t would be huge and
  // select the last delay. With the six default delays, attempt 0 gives entry 1 (60 s), and
  // attempt 7 is held to entry 6 (43200 s). The list must have at least one entry.
  const auto index = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(attempt, 1)), 1, options_.delays.size());
  return options_.delays[index - 1];
}

std::map<std::string, milliseconds> KGRetryService::pending_retries() const { return timers_.waiting(); }

std::optional<system_clock::time_point> KGRetryService::next_sweep_at() const {
  runtime::MutexLock lock(mutex_);
  return next_sweep_;
}

void KGRetryService::schedule_embedding_retry(const std::string& content_type, const std::string& content_id,
                                              int chunk_index, const std::string& error) {
  const auto connection = factory_();
  // Counted before anything is scheduled, as the count chooses the delay or ends the series.
  const int count = count_embedding_failure(*connection, content_type, content_id, error);
  schedule_next_or_give_up(
      embedding_key(content_type, content_id, chunk_index), count,
      fmt::format("embedding retry for {}/{} chunk {}", content_type, content_id, chunk_index),
      [content_type, content_id, chunk_index](KGRetryService& service) {
        service.retry_embedding(content_type, content_id, chunk_index);
      },
      [&] {
        retry_service_logger()->warn("Embedding {}/{} chunk {} exhausted retries ({})", content_type, content_id, chunk_index, count);
        telemetry::report_error("kg_embedding_exhausted", "max_retries", std::nullopt,
                                {{"content_type", content_type}});
      });
}

// With the defaults, the first failure (count 1) waits 60 s, the sixth and seventh 43200 s each,
// and the eighth calls `give_up`. That runs before this method returns, so callers may capture
// their locals by reference in it; `attempt` runs later and must own its values.
void KGRetryService::schedule_next_or_give_up(const std::string& key, int count, const std::string& what,
                                              Attempt attempt, const std::function<void()>& give_up) {
  if (count > MAX_RETRY_ATTEMPTS) return give_up();
  const auto delay = retry_delay(count);
  retry_service_logger()->info("Scheduling {} in {}s (attempt {})", what, whole_seconds(delay), count);
  schedule_retry(key, delay, std::move(attempt));
}

void KGRetryService::schedule_retry(const std::string& key, milliseconds delay, Attempt attempt) {
  using Scheduled = runtime::KeyedTimers::Scheduled;
  // With IfWaiting::keep, an attempt already waiting under the key stays with its own delay and
  // the new one is discarded, so a sweep cannot postpone a retry that is already due sooner.
  switch (timers_.schedule(
      key, delay, [this, attempt = std::move(attempt)] { attempt(*this); }, runtime::KeyedTimers::IfWaiting::keep)) {
    case Scheduled::yes:
      return;
    case Scheduled::kept_waiting:
      return retry_service_logger()->debug("Retry already scheduled for {}", key);
    case Scheduled::stopped:
      return retry_service_logger()->warn("No event loop, retry for {} will be caught by sweep", key);
  }
}

bool KGRetryService::is_running() const {
  runtime::MutexLock lock(mutex_);
  return running_;
}

// Embeds the whole item again; the chunk index serves only the log and the key of a following
// attempt. A reported failure goes back through schedule_embedding_retry, which counts it and so
// moves on to the next delay.
void KGRetryService::retry_embedding(const std::string& content_type, const std::string& content_id, int chunk_index) {
  try {
    const auto connection = factory_();
    // Without permission to use the cloud, the item is handed to owe_embedding and the attempt
    // ends without counting a failure.
    if (!is_cloud_allowed(*connection)) return owe_embedding(*connection, content_type, content_id);
    const auto result = embed_item(*connection, content_type, content_id);
    if (result.shortfall == EmbeddingShortfall::failed) {
      retry_service_logger()->warn("Embedding retry failed for {}/{}: {}", content_type, content_id, *result.error);
      schedule_embedding_retry(content_type, content_id, chunk_index, *result.error);
    } else if (result.shortfall == EmbeddingShortfall::none) {
      retry_service_logger()->info("Embedding retry succeeded for {}/{}", content_type, content_id);
    }
  } catch (const std::exception& error) {
    // Unlike a failure that embed_item reports, an exception is only logged and reported; this
    // handler schedules no further attempt.
    retry_service_logger()->error("Embedding retry exception for {}/{}: {}", content_type, content_id, error.what());
    telemetry::report_error("kg_embedding_retry_failed", "exception", std::nullopt, {{"content_type", content_type}});
  }
}

std::vector<KGRetryService::Swept> KGRetryService::sweep_embeddings(Connection& connection, const std::string& cutoff) {
  std::vector<Swept> swept;
  // Takes at most SWEEP_LIMIT_PER_KIND items per sweep. They come without a chunk index, so chunk
  // 0 stands in the key and in the attempt.
  for (const auto& [content_type, content_id] :
       take_exhausted_embeddings(connection, MAX_RETRY_ATTEMPTS, cutoff, SWEEP_LIMIT_PER_KIND))
    swept.push_back({embedding_key(content_type, content_id, 0), [type = content_type, id = content_id](KGRetryService& service) {
                       service.retry_embedding(type, id, 0);
                     }});
  return swept;
}

void KGRetryService::schedule_thread_naming_retry(const std::string& thread_id, const std::string& error) {
  const auto connection = factory_();
  const auto failure = count_thread_naming_failure(*connection, thread_id, error);
  // No count comes back when the thread is not found, and then nothing is scheduled.
  if (!failure) return retry_service_logger()->warn("Thread not found for naming retry: {}", thread_id);
  schedule_next_or_give_up(
      thread_naming_key(thread_id), failure->count, fmt::format("thread naming retry for {}", thread_id),
      [thread_id, renamed_at = failure->renamed_at](KGRetryService& service) {
        // Carries the value read when the failure was counted, so that naming_retry_wanted can
        // compare it with the thread's state when the attempt runs.
        service.retry_thread_naming(thread_id, renamed_at);
      },
      [&] {
        retry_service_logger()->warn("Thread {} naming exhausted retries ({})", thread_id, failure->count);
        telemetry::report_error("kg_thread_naming_exhausted", "max_retries");
      });
}

bool KGRetryService::thread_naming_pending(const std::string& thread_id) const {
  return timers_.waiting_delay(thread_naming_key(thread_id)).has_value();
}

// Unlike the naming pass's own calls, an attempt here waits for the background budget and counts
// its tokens; one whose thread went away, was archived or was named since is dropped quietly,
// and a failed one schedules the next.
void KGRetryService::retry_thread_naming(const std::string& thread_id, const std::optional<std::string>& renamed_at) {
  try {
    const auto connection = factory_();
    // Comes before the budget check because leaving here counts no failure, whereas a spent budget
    // does.
    if (!naming_retry_wanted(*connection, thread_id, renamed_at) || !is_cloud_allowed(*connection)) return;
    // A spent budget uses up an attempt like a real failure: it raises the count and leads to the
    // next delay, although no naming call was made.
    if (!has_budget(*connection, "background"))
      return schedule_thread_naming_retry(thread_id, "Budget exhausted, naming deferred");
    const auto reply = _name_single_thread(factory_, thread_id);
    // Lands in the last handler below, which schedules nothing, so a thread without a reply is not
    // tried again from here.
    if (!reply) throw std::runtime_error("the thread has no entity to name it by");
    record_usage(*connection, naming_tokens_used(*reply), "thread_naming");
    clear_thread_naming_failures(*connection, thread_id);
    retry_service_logger()->info("Thread naming retry succeeded for {}", thread_id);
  } catch (const ai::ProxyError& error) {
    // This handler and the next lead to another attempt, the general one does not. They have to
    // stay ahead of it, or it would take the errors derived from std::exception first.
    retry_service_logger()->warn("Thread naming retry failed for {}: {}", thread_id, error.what());
    schedule_thread_naming_retry(thread_id, error.what());
  } catch (const ThreadNamingError& error) {
    retry_service_logger()->warn("Thread naming retry failed for {}: {}", thread_id, error.what());
    schedule_thread_naming_retry(thread_id, error.what());
  } catch (const std::exception& error) {
    retry_service_logger()->error("Thread naming retry exception for {}: {}", thread_id, error.what());
    telemetry::report_error("kg_thread_naming_retry_failed", "exception");
  }
}

std::vector<KGRetryService::Swept> KGRetryService::sweep_thread_namings(Connection& connection,
                                                                        const std::string& cutoff) {
  std::vector<Swept> swept;
  for (const auto& [thread_id, renamed_at] :
       take_exhausted_thread_namings(connection, MAX_RETRY_ATTEMPTS, cutoff, SWEEP_LIMIT_PER_KIND))
    swept.push_back({thread_naming_key(thread_id), [id = thread_id, renamed = renamed_at](KGRetryService& service) {
                       service.retry_thread_naming(id, renamed);
                     }});
  return swept;
}

std::size_t KGRetryService::run_daily_sweep() {
  retry_service_logger()->info("Running daily KG retry sweep");
  const auto connection = factory_();
  const auto cutoff = sweep_cutoff(options_.clock());
  // Shared by all sources, so their attempts form one queue. With three embeddings, two namings
  // and the default 30 s, the delays are 0, 30, 60, 90 and 120 s.
  std::size_t stagger = 0;
  for (const auto& [label, source] : sweep_sources_) sweep_source(label, source, *connection, cutoff, stagger);
  if (stagger == 0)
    retry_service_logger()->info("No KG operations need retry");
  else
    retry_service_logger()->info("Scheduled {} KG operations for retry", stagger);
  return stagger;
}

// Schedules what one source found, `stagger` attempts after those before it.
std::size_t KGRetryService::sweep_source(const std::string& label, const SweepSource& source, Connection& connection,
                                         const std::string& cutoff, std::size_t& stagger) {
  // An error in one source is contained here, so the sources after it still get their turn.
  try {
    const auto swept = source(connection, cutoff);
    if (!swept.empty()) retry_service_logger()->info("Found {} failed {}s to retry", swept.size(), label);
    for (const auto& [key, attempt] : swept) schedule_retry(key, options_.sweep_stagger * stagger++, attempt);
    return swept.size();
  } catch (const std::exception& error) {
    retry_service_logger()->error("Error in {} sweep: {}", label, error.what());
    return 0;
  }
}

void KGRetryService::arm_sweep() {
  runtime::MutexLock lock(mutex_);
  // Checked under the same lock that arms the timer: stop() destroys sweep_timer_, so going on
  // after it would use a null pointer.
  if (!running_) return;
  try {
    arm_sweep_at(options_.next_sweep(options_.clock()));
  } catch (const std::exception& error) {
    retry_service_logger()->error("Error in KG retry sweep loop: {}", error.what());
    // During the pause no sweep is due, so next_sweep_at answers nothing. When the pause ends,
    // only the computation of the next time is repeated; no sweep runs by that alone.
    next_sweep_.reset();
    sweep_timer_->expires_after(options_.failed_sweep_pause);
    sweep_timer_->async_wait([weak = weak_from_this()](const std::error_code& code) {
      // The weak reference lets the service be destroyed while the wait is pending. A cancelled
      // wait arrives with an error code and must not arm anything.
      if (const auto self = weak.lock(); self && !code) self->arm_sweep();
    });
  }
}

void KGRetryService::arm_sweep_at(system_clock::time_point target) {
  const auto wait = utils::wait_until(target, options_.clock());
  retry_service_logger()->info("Next KG retry sweep scheduled for {} ({}s from now)", local_text(target), whole_seconds(wait));
  next_sweep_ = target;
  // Setting a new expiry cancels a wait still pending on this timer; its handler then sees an
  // error code and does nothing.
  sweep_timer_->expires_after(wait);
  sweep_timer_->async_wait([weak = weak_from_this(), target](const std::error_code& code) {
    // This handler runs on the event loop and only posts the sweep to the worker, so the database
    // work does not hold up the loop.
    if (const auto self = weak.lock(); self && !code)
      self->timers_.post([service = self.get(), target] { service->sweep_woke(target); });
  });
}

// The wait may end early (the clock was set back) or late (the machine slept): the sweep runs
// once its time has come, and the next one is computed from the clock again.
void KGRetryService::sweep_woke(system_clock::time_point target) {
  if (!is_running()) return;
  // If the clock was set back and the timer wakes at 12:00 for a 13:00 target, the sweep is
  // skipped and arm_sweep below computes 13:00 again.
  if (options_.clock() >= target) {
    try {
      // Caught here so that a failed sweep still reaches arm_sweep; otherwise the daily cycle
      // would end with it.
      run_daily_sweep();
    } catch (const std::exception& error) {
      retry_service_logger()->error("Error in KG retry sweep loop: {}", error.what());
    }
  }
  arm_sweep();
}

namespace {
// Initialised at compile time, so it does not depend on the order in which other globals are
// constructed.
constinit runtime::Slot<KGRetryService> retry_service_slot;
}  // namespace

// Only creates and installs the service; start() must still be called before attempts or sweeps
// can run.
std::shared_ptr<KGRetryService> init_kg_retry_service(database::ConnectionFactory factory, KGRetryOptions options) {
  return retry_service_slot.install(std::make_shared<KGRetryService>(std::move(factory), std::move(options)));
}

std::shared_ptr<KGRetryService> get_kg_retry_service() { return retry_service_slot.get(); }

}  // namespace zoral::kg
