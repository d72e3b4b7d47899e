// The enrichment retry service: one waiting attempt per item on the keyed timers, the row checks
// and the enrich call with its bookkeeping on their workers, with the attempt's own connection,
// and the catch-up and daily sweeps.
#include "services/ai/enrichment_retry.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <optional>
#include <vector>

#include "database/durability.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/settings/ai_settings.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using std::chrono::system_clock;

// Counted in code points. A stored outcome mark is part of the 500, so marked() shortens the error
// text by the mark's length.
constexpr std::size_t kMaxErrorLength = 500;
// Attempt outcomes that the sweep must tell apart later, written at the start of enrichment_last_error.
constexpr std::string_view kUsageLimitMark = "[usage_limit] ";
// sweep_type binds this text and looks for it at position 1 of enrichment_last_error. Changing it
// would leave rows already stored with the old text unrecognised.
constexpr std::string_view kAccessDeniedMark = "[access_denied] ";

auto enrichment_retry_logger() { return log::get("zoral.services.enrichment_retry"); }

// Gives for example "note:42". enqueue files an attempt under this key and sweep_type asks the
// timers for it, so both have to build it here.
std::string key_of(std::string_view entity_type, const std::string& entity_id) {
  return fmt::format("{}:{}", entity_type, entity_id);
}

double seconds(std::chrono::milliseconds delay) { return std::chrono::duration<double>(delay).count(); }

// The pointer leads into the static table and stays valid for the whole run. An entity type
// without a config gives nullptr, which run_attempt logs before it ends.
const EntityEnrichmentConfig* config_for(std::string_view entity_type) {
  for (const auto& config : ENTITY_CONFIGS)
    if (config.entity_type == entity_type) return &config;
  return nullptr;
}

// retry_count goes into the event only when the caller passes one, as the report of an exhausted
// chain does.
void report(std::string_view event, std::string_view error_type, std::string_view entity_type,
            std::optional<int> retry_count = std::nullopt) {
  telemetry::Fields extra = {{"content_type", entity_type}};
  if (retry_count) extra["retry_count"] = *retry_count;
  telemetry::report_error(event, error_type, std::nullopt, extra);
}

// Why an attempt ends before it counts, or nothing.
std::optional<std::string> reason_not_to_attempt(Connection& connection, const EntityEnrichmentConfig& config,
                                                 const database::Row& row) {
  // The flag is tested first because a note's column list has no extraction_status to read. A NULL
  // status also counts as not full.
  if (config.needs_full_extraction && row["extraction_status"].as_optional_text() != "full")
    return "extraction not full";
  const auto content = row[std::string(config.content_column)].as_optional_text().value_or("");
  if (content.empty()) return "no content";
  // Measured in code points, like the sweep's length(), and not in bytes: a note of 199 characters
  // is refused and one of 200 passes. A minimum of 0 refuses nothing.
  if (utils::code_point_length(content) < config.min_content_length) return "content too short";
  // NULL and an empty text both count as no summary here, while the sweep selects only rows whose
  // summary is NULL.
  if (!row["summary"].as_optional_text().value_or("").empty()) return "already summarised";
  // Settings are read at each attempt, after the checks that need only the row, so a switch turned
  // off while the attempt was waiting still stops it.
  const auto settings = settings::get_ai_settings(connection);
  if (!settings::is_feature_enabled(settings, "ai_enabled")) return "AI disabled";
  // An empty feature_key leaves ai_enabled as the only switch for the type.
  if (!config.feature_key.empty() && !settings::is_feature_enabled(settings, config.feature_key)) return "feature disabled";
  return std::nullopt;
}

// A missing key reads as false. A key holding something other than a boolean raises, which
// enrich_and_record then records as a failed attempt.
bool flag(const EnrichmentResult& result, const char* key) { return result.value(key, false) == true; }

// A missing key or a value that is not a string gives the fallback instead of raising, so building
// a log line or a stored error cannot fail on the reply's shape.
std::string text_or(const EnrichmentResult& result, const char* key, std::string fallback) {
  const auto found = result.find(key);
  return found != result.end() && found->is_string() ? found->get<std::string>() : std::move(fallback);
}

// Stores the chain's count after an attempt and the outcome the sweep needs to recognise. A row
// that holds them already is left alone: an attempt that changes nothing commits nothing, so it
// neither syncs the disk nor takes the write lock from the user's next save.
void store_count(Connection& connection, const EntityEnrichmentConfig& config, const std::string& id, int count,
                 const std::optional<std::string>& last_error) {
  // Both statements below bind these values by position: count, error, id. That is why the SELECT
  // names id last; a reordered condition would silently bind the wrong value.
  const database::Params values{static_cast<std::int64_t>(count), last_error, id};
  // The error is compared with IS because it is often NULL: with "=", NULL would never match NULL
  // and an unchanged row would be written again. A leftover enrichment_next_retry_at also forces
  // the write, which clears it.
  if (connection.query_one(fmt::format("SELECT 1 FROM {} WHERE COALESCE(enrichment_retry_count, 0) = ?"
                                       " AND enrichment_last_error IS ? AND enrichment_next_retry_at IS NULL AND id = ?",
                                       config.table),
                           values))
    return;
  database::Transaction transaction(connection);
  connection.execute(fmt::format("UPDATE {} SET enrichment_retry_count = ?, enrichment_last_error = ?,"
                                 " enrichment_next_retry_at = NULL WHERE id = ?",
                                 config.table),
                     values);
  transaction.commit();
}

// The mark is ASCII, so its size in bytes is also its length in code points. "[usage_limit] "
// takes 14 of the 500, which leaves 486 for the error text.
std::string marked(std::string_view mark, const EnrichmentResult& result) {
  return std::string(mark) +
         std::string(utils::truncate_code_points(text_or(result, "error", ""), kMaxErrorLength - mark.size()));
}

std::string local_text(system_clock::time_point moment) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(system_clock::to_time_t(moment)));
}

// UTC `lookback` days before `now`, as ISO text without an offset.
std::string sweep_cutoff(system_clock::time_point now) {
  // Days here are fixed spans of 24 hours: noon UTC on 31 March gives noon UTC on 1 March.
  const auto cutoff = std::chrono::floor<std::chrono::microseconds>(now - std::chrono::days(DAILY_SWEEP_LOOKBACK_DAYS));
  // The UTC moment is relabelled as a local time without converting it, so the digits stay UTC and
  // no offset is written. sweep_type binds the text against the date column, so its form has to
  // sort with the stored dates.
  return utils::format_iso(
      {std::chrono::local_time<std::chrono::microseconds>(cutoff.time_since_epoch()), std::nullopt});
}

// The bookkeeping after an attempt's enrich call returned a result or raised; answers the
// number of the retry to schedule, if any. Runs on the worker that made the call.
std::optional<int> record_exception(Connection& connection, const EntityEnrichmentConfig& config,
                                    const std::string& entity_id, int attempt, const std::string& error) {
  enrichment_retry_logger()->error("Enrichment attempt {} for {} {} raised: {}", attempt, config.entity_type, entity_id, error);
  report("enrichment_failed", "exception", config.entity_type);
  // The database itself may be what raised. If the count cannot be stored either, the error is
  // only logged and no retry is answered, which leaves the item to a sweep.
  try {
    store_count(connection, config, entity_id, attempt,
                std::string(utils::truncate_code_points(error, kMaxErrorLength)));
    // Read back rather than assumed, because the UPDATE changes nothing when the row has been
    // removed during the call; a missing row then ends the chain.
    const auto row = connection.query_one(
        fmt::format("SELECT enrichment_retry_count FROM {} WHERE id = ?", config.table), {entity_id});
    // Attempt 2 stores 2, which is below 3, so 3 is answered and scheduled. Attempt 3 stores 3 and
    // nothing follows.
    if (row && (*row)["enrichment_retry_count"].as_optional_int().value_or(0) < MAX_RETRY_ATTEMPTS) return attempt + 1;
  } catch (const std::exception& db_error) {
    enrichment_retry_logger()->error("Failed to update enrichment status for {} {}: {}", config.entity_type, entity_id, db_error.what());
  }
  return std::nullopt;
}

// Answers a number only for an ordinary error with attempts left. The two refusals are tested
// before the plain error because their results carry an error key as well and would otherwise be
// retried within seconds.
std::optional<int> record_result(Connection& connection, const EntityEnrichmentConfig& config,
                                 const std::string& entity_id, int attempt, const EnrichmentResult& result) {
  const auto type = config.entity_type;
  const bool failed = result.contains("error");
  if (flag(result, "usage_limit")) {
    // The count stays at this attempt and no retry follows. The sweep still selects the row, since
    // its condition excludes only the access mark.
    store_count(connection, config, entity_id, attempt, marked(kUsageLimitMark, result));
    enrichment_retry_logger()->info("Usage limit hit for {} {}, will retry in daily sweep", type, entity_id);
    report("enrichment_failed", "usage_limit", type);
  } else if (flag(result, "access_denied")) {
    // With a count of 1 or 2 this mark is what keeps the row out of the sweep's selection.
    store_count(connection, config, entity_id, attempt, marked(kAccessDeniedMark, result));
    enrichment_retry_logger()->warn("Access denied for {} {}, won't retry", type, entity_id);
    report("enrichment_failed", "access_denied", type);
  } else if (failed && attempt < MAX_RETRY_ATTEMPTS) {
    // The count is stored before the retry is scheduled. If the service stops in between, the row
    // holds 1 or 2 without a mark, and the sweep recognises it as stranded.
    store_count(connection, config, entity_id, attempt, std::nullopt);
    enrichment_retry_logger()->info("Enrichment failed for {} {}, scheduling retry", type, entity_id);
    return attempt + 1;
  } else if (failed) {
    // The stored count is now 3, which the sweep's NOT IN (1, 2) lets through, so a later sweep
    // can begin a new chain.
    store_count(connection, config, entity_id, attempt, std::nullopt);
    enrichment_retry_logger()->info("Enrichment skipped for {} {}: {}", type, entity_id, text_or(result, "error", "unknown"));
    report("enrichment_exhausted", "max_retries", type, attempt);
  } else {
    // A success or a skip ends the chain: the next request starts from nothing.
    store_count(connection, config, entity_id, 0, std::nullopt);
    // A skip is no failure, but it may leave the summary NULL; such a row can be selected again by
    // the next sweep.
    if (flag(result, "skipped"))
      enrichment_retry_logger()->info("Enrichment skipped for {} {}: {}", type, entity_id, text_or(result, "reason", "unknown"));
    else
      enrichment_retry_logger()->info("Enrichment succeeded for {} {}", type, entity_id);
  }
  return std::nullopt;
}

// The enrich call and its bookkeeping, one after the other on the attempt's connection.
std::optional<int> enrich_and_record(Connection& connection, const EntityEnrichmentConfig& config,
                                     const std::string& entity_id, int attempt) {
  // The bookkeeping is a counter that a power cut can cost one repeat at most: its commit does
  // not wait for the disk (the enrich call's own writes do).
  try {
    const auto result = config.enrich(connection, entity_id);
    // Created only after the enrich call, so the relaxed commits cover the bookkeeping alone and
    // end with this scope.
    const database::UnsyncedCommits unsynced(connection);
    // If storing the outcome raises, the handler below takes over and records the same attempt
    // number as an exception.
    return record_result(connection, config, entity_id, attempt, result);
  } catch (const std::exception& error) {
    // Unwinding has already ended any guard made in the try block, so the handler needs its own.
    const database::UnsyncedCommits unsynced(connection);
    return record_exception(connection, config, entity_id, attempt, error.what());
  }
}

}  // namespace

// Reads come first and therefore get the earliest slots of a sweep. Each columns list must hold
// id, the content column, summary and, where full extraction is needed, extraction_status, because
// reason_not_to_attempt reads them by name. Table and column names are pasted into the SQL text,
// so they must remain constants.
const std::array<EntityEnrichmentConfig, 3> ENTITY_CONFIGS = {{
    {.entity_type = models::content_types::read.name,
     .table = models::content_types::read.table,
     .enrich = enrich_read,
     .columns = "id, content, summary, extraction_status, enrichment_retry_count",
     .content_column = "content",
     .needs_full_extraction = true,
     .min_content_length = 0,
     .feature_key = "reads_summary_suggest",
     .date_column = "date_added"},
    {.entity_type = models::content_types::note.name,
     .table = models::content_types::note.table,
     .enrich = enrich_note,
     .columns = "id, text, summary, enrichment_retry_count",
     .content_column = "text",
     .needs_full_extraction = false,
     .min_content_length = MIN_NOTE_LENGTH,
     .feature_key = "",
     .date_column = "created_at"},
    {.entity_type = models::content_types::find.name,
     .table = models::content_types::find.table,
     .enrich = enrich_find,
     .columns = "id, content, extraction_status, summary, enrichment_retry_count",
     .content_column = "content",
     .needs_full_extraction = true,
     .min_content_length = 0,
     .feature_key = "",
     .date_column = "created_at"},
}};

// timers_ is built from the member options_, since the parameter has been moved from by then. This
// relies on options_ being declared before timers_.
EnrichmentRetryService::EnrichmentRetryService(database::ConnectionFactory factory, Options options)
    : factory_(std::move(factory)), options_(std::move(options)), timers_(options_.workers, options_.timer_clock) {}

void EnrichmentRetryService::start(asio::io_context& loop) {
  {
    // The lock covers only the state change: arm_catch_up and arm_daily_sweep take mutex_
    // themselves. A second start while running changes nothing.
    runtime::MutexLock lock(mutex_);
    if (running_) return;
    running_ = true;
    catch_up_timer_ = std::make_unique<asio::steady_timer>(loop);
    sweep_timer_ = std::make_unique<asio::system_timer>(loop);
  }
  // Started before the sweeps are armed, so that attempts scheduled by a sweep find the timers
  // accepting work.
  timers_.start(loop);
  arm_catch_up();
  arm_daily_sweep();
  enrichment_retry_logger()->info("Enrichment service started");
}

void EnrichmentRetryService::stop() noexcept {
  // Called before mutex_ is taken, so the lock is not held while the attempts are being stopped.
  // From here on enqueue is told that the timers are stopped.
  timers_.stop();
  runtime::MutexLock lock(mutex_);
  running_ = false;
  // Dropped, not only cancelled: the loop may be gone before the service.
  catch_up_timer_.reset();
  // The empty pointer also tells a sweep handler that was already due not to arm the next wait.
  sweep_timer_.reset();
  enrichment_retry_logger()->info("Enrichment service stopped");
}

// Starts at attempt 1, so the item gets a full chain whatever count its row still holds.
void EnrichmentRetryService::schedule_enrichment(const std::string& entity_id, std::string_view entity_type,
                                                 std::chrono::seconds delay) {
  enqueue(entity_type, entity_id, delay, 1);
}

std::size_t EnrichmentRetryService::get_pending_count() const { return timers_.waiting_count(); }

std::size_t EnrichmentRetryService::get_active_count() const { return timers_.active_count(); }

// The callback owns copies of the type and id, because the caller's view may be gone when it runs.
// It holds a bare this, which works because timers_ is destroyed first and waits for its workers.
void EnrichmentRetryService::enqueue(std::string_view entity_type, const std::string& entity_id,
                                     std::chrono::milliseconds delay, int attempt) {
  using IfWaiting = runtime::KeyedTimers::IfWaiting;
  enrichment_retry_logger()->info("Scheduling enrichment for {} {} in {}s", entity_type, entity_id, seconds(delay));
  // One waiting attempt per item, due at the later time; a new chain outranks a retry.
  const auto scheduled = timers_.schedule(
      key_of(entity_type, entity_id), delay,
      [this, type = std::string(entity_type), entity_id, attempt] { run_attempt(type, entity_id, attempt); },
      attempt == 1 ? IfWaiting::defer_replaced : IfWaiting::defer);
  // Nothing is kept in memory and the row has not been touched, so the sweep's own selection is
  // the only way back for this item.
  if (scheduled == runtime::KeyedTimers::Scheduled::stopped)
    enrichment_retry_logger()->warn("No event loop available, enrichment for {} {} will be caught by daily sweep", entity_type,
                   entity_id);
}

// Every early return before the enrich call leaves the row as it was: an unknown type, a deleted
// item or a failed check uses up no attempt.
void EnrichmentRetryService::run_attempt(const std::string& entity_type, const std::string& entity_id, int attempt) {
  try {
    const auto* config = config_for(entity_type);
    if (!config) return enrichment_retry_logger()->warn("Unknown entity type for enrichment: {}", entity_type);
    // Each attempt opens its own connection on the worker that runs it, so attempts running at
    // once share none.
    auto connection = factory_();
    // The row is read when the attempt is due, not when it was scheduled, because the item may
    // have been deleted, edited or summarised in the meantime.
    const auto row = connection->query_one(
        fmt::format("SELECT {} FROM {} WHERE id = ? AND is_deleted = 0", config->columns, config->table), {entity_id});
    if (!row) return enrichment_retry_logger()->warn("{} {} not found for enrichment", entity_type, entity_id);
    if (const auto reason = reason_not_to_attempt(*connection, *config, *row))
      return enrichment_retry_logger()->debug("Not enriching {} {}: {}", entity_type, entity_id, *reason);
    if (attempt > MAX_RETRY_ATTEMPTS) return;
    enrichment_retry_logger()->info("Attempting enrichment for {} {} (attempt {})", entity_type, entity_id, attempt);
    const auto retry = enrich_and_record(*connection, *config, entity_id, attempt);
    // Stopped meanwhile: the sweeps take the item later.
    if (retry && timers_.running()) enqueue(entity_type, entity_id, options_.retry_delay, *retry);
  } catch (const std::exception& error) {
    // Errors of the enrich call are handled in enrich_and_record, so this mainly sees a failed
    // connection, row query or settings read. No count is stored and no retry scheduled.
    enrichment_retry_logger()->error("Enrichment failed for {} {}: {}", entity_type, entity_id, error.what());
    report("enrichment_failed", "exception", entity_type);
  }
}

// Answers 0 when AI is off, when nothing was found and when the sweep raised. After an error,
// items scheduled earlier in the same sweep keep their attempts.
std::size_t EnrichmentRetryService::run_sweep(std::string_view label) {
  try {
    enrichment_retry_logger()->info("Running {} enrichment sweep", label);
    auto connection = factory_();
    const auto settings = settings::get_ai_settings(*connection);
    if (!settings::is_feature_enabled(settings, "ai_enabled")) {
      enrichment_retry_logger()->info("AI disabled, skipping {} sweep", label);
      return 0;
    }
    const std::string cutoff = sweep_cutoff(options_.clock());
    std::size_t stagger_index = 0;
    for (const auto& config : ENTITY_CONFIGS) {
      if (!config.feature_key.empty() && !settings::is_feature_enabled(settings, config.feature_key)) continue;
      // The running total doubles as the next free slot, which spreads the items across types.
      // With 2 reads and 3 notes at the default 30 s, the reads are due after 0 and 30 s and the
      // notes after 60, 90 and 120 s.
      stagger_index += sweep_type(*connection, config, cutoff, stagger_index);
    }
    if (stagger_index == 0)
      enrichment_retry_logger()->info("No entities need enrichment");
    else
      enrichment_retry_logger()->info("Scheduled {} entities for enrichment", stagger_index);
    return stagger_index;
  } catch (const std::exception& error) {
    enrichment_retry_logger()->error("Error in {} enrichment sweep: {}", label, error.what());
    return 0;
  }
}

// Never attempted, exhausted, stopped at the usage limit, or stranded mid-chain by a stop (a
// count of 1 or 2 with no attempt waiting here, unless access was refused).
std::size_t EnrichmentRetryService::sweep_type(Connection& connection, const EntityEnrichmentConfig& config,
                                               const std::string& cutoff, std::size_t stagger_index) {
  // A count of 0 or 3 passes by the first half of the last condition. A count of 1 or 2 passes
  // only if the error does not begin with the access mark; a NULL error gives 0 through COALESCE
  // and passes. The values bind in the order cutoff, minimum length, mark.
  const std::string sql = fmt::format(
      "SELECT id FROM {0} WHERE is_deleted = 0 AND summary IS NULL AND {1} >= ? AND {2} IS NOT NULL"
      " AND length({2}) >= ?{3} AND (COALESCE(enrichment_retry_count, 0) NOT IN (1, 2)"
      " OR COALESCE(instr(enrichment_last_error, ?), 0) != 1)",
      config.table, config.date_column, config.content_column,
      config.needs_full_extraction ? " AND extraction_status = 'full'" : "");
  std::vector<std::string> ids;
  for (const auto& row : connection.query(
           sql, {cutoff, static_cast<std::int64_t>(config.min_content_length), std::string(kAccessDeniedMark)})) {
    // The limit is applied here and not in the SQL, because rows the timers already hold are
    // passed over and must not use up the 50 places.
    if (ids.size() == kSweepItemsPerType) break;
    auto id = row["id"].as_text();
    // Skipping held items keeps the reset below from wiping the count of a chain in progress. The
    // ids are gathered first, so the table is not written while this query is still being read.
    if (!timers_.holds(key_of(config.entity_type, id))) ids.push_back(std::move(id));
  }
  if (ids.empty()) return 0;
  enrichment_retry_logger()->info("Found {} {} needing enrichment", ids.size(), config.table);
  for (const auto& id : ids) {
    {
      // One short transaction per item keeps the write lock brief, and a failure on a later item
      // does not undo those already scheduled.
      database::Transaction transaction(connection);
      connection.execute(
          fmt::format("UPDATE {} SET enrichment_retry_count = 0, enrichment_last_error = NULL WHERE id = ?",
                      config.table),
          {id});
      transaction.commit();
    }
    // The reset is committed before this call because the first slot has no delay: its attempt may
    // start at once on a worker with another connection. The index advanced here is a local copy;
    // run_sweep adds the returned count to its own.
    enqueue(config.entity_type, id, options_.sweep_stagger * static_cast<long>(stagger_index++), 1);
  }
  return ids.size();
}

void EnrichmentRetryService::arm_catch_up() {
  runtime::MutexLock lock(mutex_);
  if (!catch_up_timer_) return;  // stopped
  catch_up_timer_->expires_after(options_.catch_up_delay);
  // The wait holds only a weak reference, so a pending timer does not keep the service alive. This
  // pass runs once per start and is not armed again.
  catch_up_timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->run_sweep("catch-up");
  });
}

void EnrichmentRetryService::arm_daily_sweep() {
  runtime::MutexLock lock(mutex_);
  if (!sweep_timer_) return;  // stopped
  try {
    // Target and wait come from the same reading of the clock; two readings could fall on either
    // side of the sweep hour.
    const auto now = options_.clock();
    const auto target = utils::next_local_hour(now, options_.sweep_hour);
    const auto wait = utils::wait_until(target, now);
    enrichment_retry_logger()->info("Next daily enrichment sweep at {} (in {}s)", local_text(target), seconds(wait));
    sweep_timer_->expires_after(wait);
    sweep_timer_->async_wait([weak = weak_from_this(), target](const std::error_code& error) {
      if (error) return;  // stopped
      auto self = weak.lock();
      if (!self) return;
      // The wait may end early (the clock was set back) or late (the machine slept): run only
      // once the sweep time has come, then compute the next one from the clock again.
      if (self->options_.clock() >= target) self->run_sweep("daily");
      // Armed again whether or not the sweep ran. Woken at 12:50 for a 13:00 target, it skips the
      // sweep and waits for 13:00 again.
      self->arm_daily_sweep();
    });
  } catch (const std::exception& error) {
    enrichment_retry_logger()->error("Error in daily sweep loop: {}", error.what());
    // Without this second wait, one failure in working out the time would end the daily sweeps
    // until the next start. The handler only arms again and does not sweep.
    sweep_timer_->expires_after(options_.failed_sweep_pause);
    sweep_timer_->async_wait([weak = weak_from_this()](const std::error_code& error_code) {
      if (error_code) return;
      if (auto self = weak.lock()) self->arm_daily_sweep();
    });
  }
}

std::shared_ptr<EnrichmentRetryService> init_enrichment_service(database::ConnectionFactory factory,
                                                                EnrichmentRetryService::Options options) {
  // It has to be owned by a shared_ptr before start, because the sweep timers take
  // weak_from_this(). The service is not started here; until the caller does so, requests are
  // dropped with a warning.
  auto service = std::make_shared<EnrichmentRetryService>(std::move(factory), std::move(options));
  content::install_enrichment_service(service);
  return service;
}

}  // namespace zoral::services::ai
