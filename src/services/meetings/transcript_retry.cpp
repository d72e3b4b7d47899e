// The transcript retry service: one waiting attempt per entity on the keyed timers, attempts and
// sweeps on their workers, the daily sweep on a wall-clock timer re-planned after every wake.
#include "services/meetings/transcript_retry.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <vector>

#include "ai/proxy_client.hpp"
#include "log/log.hpp"
#include "services/content/notes.hpp"
#include "services/meetings/meetings.hpp"
#include "services/meetings/processing.hpp"
#include "telemetry/telemetry.hpp"
#include "utils/ids.hpp"
#include "utils/json.hpp"
#include "utils/text.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::meetings {
namespace {

using database::Connection;
using database::Transaction;
using std::chrono::milliseconds;
using std::chrono::system_clock;

// Keeps transcripts in a queue table and hands them to the cloud again until an attempt succeeds
// or the attempts run out. enqueue writes the row and plans a timer; the timer leads through
// run_attempt to attempt, which does the work and answers the delay to the next try, if any. The
// table is the lasting state: a null completed_at means open, and retry_count holds the failures
// so far. Timers live in memory, so start rebuilds them from the table, and the daily sweep gives
// exhausted rows a new round. mutex_ guards the running flag, the sweep timer and the planned
// sweep time.
constexpr std::size_t kMaxErrorLength = 500;
constexpr const char* kInterrupted = "Processing was interrupted when the back end stopped";

auto transcript_retry_logger() { return log::get("zoral.services.transcript_retry"); }

// Cuts by code points, not bytes, so a multi-byte character is not split at the limit.
std::string cut(const std::string& error) { return std::string(utils::truncate_code_points(error, kMaxErrorLength)); }

nlohmann::json metadata_of(const database::Row& row) {
  // With exceptions turned off a broken text parses to a discarded value, so it ends in the same
  // invalid_argument as valid JSON that is not an object. A NULL column reads as an empty object.
  // The throw is caught in attempt and counts as a failed try.
  auto metadata = nlohmann::json::parse(row.text("metadata").value_or("{}"), nullptr, false);
  if (metadata.is_discarded() || !metadata.is_object()) throw std::invalid_argument("metadata is not a JSON object");
  return metadata;
}

// Stores the number of the attempt that succeeded: a row with two failures finishes with
// retry_count 3. Once completed_at is set, the attempt, sweep and re-plan queries pass the row
// over until enqueue clears it again.
void mark_finished(Connection& connection, const std::string& row_id, int attempt_number) {
  Transaction transaction(connection);
  connection.execute("UPDATE transcript_retry_queue SET completed_at = datetime('now'), retry_count = ? WHERE id = ?",
                     {attempt_number, row_id});
  transaction.commit();
}

// Leaves completed_at alone, so the row stays open; retry_count then decides whether re-planning
// or the daily sweep picks it up.
void store_outcome(Connection& connection, const std::string& row_id, int retry_count, const std::string& error) {
  Transaction transaction(connection);
  connection.execute("UPDATE transcript_retry_queue SET retry_count = ?, last_error = ? WHERE id = ?",
                     {retry_count, error, row_id});
  transaction.commit();
}

// The note's text becomes the cleaned one only while it is the transcript handed over: an edit
// made meanwhile is the user's and stays.
void attempt_voice(Connection& connection, const database::ConnectionFactory& factory, const database::Row& row) {
  const auto metadata = metadata_of(row);
  // Checked before the cloud call, so unusable metadata costs no request, though it still uses up
  // an attempt.
  const auto duration = metadata.find("audio_duration_seconds");
  if (duration == metadata.end() || !duration->is_number())
    throw std::invalid_argument("metadata has no audio_duration_seconds");
  const std::string transcript = row["transcript"].as_text();
  const std::string note_id = row["entity_id"].as_text();
  // A missing key and a stored null both give a JSON null here, which is handed on as no request
  // id.
  const auto request_id = metadata.value("deepgram_request_id", nlohmann::json());
  const auto reply = zoral::ai::get_proxy_client().process_voice_transcript(
      transcript, duration->get<double>(),
      request_id.is_string() ? std::optional<std::string>(request_id.get<std::string>()) : std::nullopt,
      metadata.value("cleanup_requested", true));
  const auto cleaned = reply.find("cleaned_text");
  // Without a string cleaned_text in the reply the transcript itself is used, so the note keeps
  // its text and the row still finishes.
  const std::string text = cleaned != reply.end() && cleaned->is_string() ? cleaned->get<std::string>() : transcript;
  auto note_connection = factory();
  // The comparison and the write are one transaction, so an edit cannot land between them.
  Transaction note_transaction(*note_connection);
  const auto note = content::get_note(*note_connection, note_id);
  if (note && note->note.text == transcript) {
    models::content::NoteUpdate update;
    update.text = utils::Field<std::string>::of(text);
    content::update_note(*note_connection, note_id, update);
  } else {
    // An edited or deleted note does not fail the attempt: the row is marked finished below, since
    // another try could not apply its result either.
    transcript_retry_logger()->info("Voice note {} was edited or deleted since the hand-over; its text stays", note_id);
  }
  note_transaction.commit();
  // Marked after the note is committed. If this write fails, the row stays open and a repeated
  // attempt finds a note that cleaning has changed no longer equal to the transcript, so it leaves
  // it alone.
  mark_finished(connection, row["id"].as_text(), static_cast<int>(row["retry_count"].as_int()) + 1);
}

// A retry that reaches the cloud runs every store step of the processing job.
void attempt_meeting(Connection& connection, const database::ConnectionFactory& factory, const database::Row& row) {
  const auto metadata = metadata_of(row);
  const auto job = job_from_metadata(row["entity_id"].as_text(), row["transcript"].as_text(), metadata);
  const auto timezone = metadata.value("user_timezone", nlohmann::json());
  const auto reply = zoral::ai::get_proxy_client().process_meeting_transcript(
      cloud_request(job, timezone.is_string() ? timezone.get<std::string>() : std::string()));
  // A throw from the request or from this step skips mark_finished, so the row stays open and
  // attempt records a failure.
  store_processing_reply(factory, job, reply);
  mark_finished(connection, row["id"].as_text(), static_cast<int>(row["retry_count"].as_int()) + 1);
}

// Local time for the log line, unlike lookback_cutoff, whose UTC text goes into SQL.
std::string local_text(system_clock::time_point moment) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(system_clock::to_time_t(moment)));
}

}  // namespace

// The worker count is read from the member options_, as the parameter has been moved from;
// options_ must therefore be declared before timers_ in the class.
TranscriptRetryService::TranscriptRetryService(database::ConnectionFactory factory, Options options)
    : factory_(std::move(factory)), options_(std::move(options)), timers_(options_.workers) {}

void TranscriptRetryService::start(asio::io_context& loop) {
  {
    // The lock ends with this block because arm_daily_sweep, called below, takes the same mutex. A
    // second start finds running_ set and returns without planning anything twice.
    runtime::MutexLock lock(mutex_);
    if (running_) return;
    running_ = true;
    sweep_timer_ = std::make_unique<asio::system_timer>(loop);
  }
  // The timers must run before replan_unfinished, since schedule on stopped timers plans nothing
  // and only logs a warning.
  timers_.start(loop);
  arm_daily_sweep();
  replan_unfinished();
  transcript_retry_logger()->info("Transcript retry service started");
}

void TranscriptRetryService::stop() noexcept {
  // Stopped before mutex_ is taken: a sweep job on a worker needs that mutex to finish, and
  // holding it here could block both if stop waits for the workers.
  timers_.stop();
  runtime::MutexLock lock(mutex_);
  // From here on a null sweep_timer_ is the sign of a stopped service: both arm functions return
  // on it, so a late sweep job cannot plan another one.
  running_ = false;
  sweep_timer_.reset();  // dropped, not only cancelled: the loop may be gone before the service
  next_sweep_.reset();
  transcript_retry_logger()->info("Transcript retry service stopped");
}

void TranscriptRetryService::enqueue_voice(const std::string& note_id, const std::string& transcript,
                                           double audio_duration_seconds, bool cleanup_requested,
                                           const std::optional<std::string>& deepgram_request_id) {
  // The keys must match those attempt_voice reads back. An absent request id is stored as null,
  // which it takes as none.
  enqueue("voice", note_id, transcript,
          {{"audio_duration_seconds", audio_duration_seconds},
           {"cleanup_requested", cleanup_requested},
           {"deepgram_request_id", deepgram_request_id ? nlohmann::json(*deepgram_request_id) : nlohmann::json()}});
}

void TranscriptRetryService::enqueue_meeting(const std::string& meeting_id, const std::string& transcript,
                                             const nlohmann::json& metadata) {
  // The metadata is not checked here; if it is not an object, the failure shows up in metadata_of
  // when the attempt runs.
  enqueue("meeting", meeting_id, transcript, metadata);
}

void TranscriptRetryService::enqueue(const std::string& queue_type, const std::string& entity_id,
                                     const std::string& transcript, const nlohmann::json& metadata) {
  auto connection = factory_();
  {
    Transaction transaction(*connection);
    // One row per queue type and entity: queuing again replaces the transcript and metadata,
    // clears the error and reopens a finished row with a count of 0. The id and created_at are not
    // in the update and keep their first values, so the lookback window still counts from the
    // first insert.
    connection->execute(
        "INSERT INTO transcript_retry_queue (id, queue_type, entity_id, transcript, metadata, retry_count)"
        " VALUES (?, ?, ?, ?, ?, 0) ON CONFLICT (queue_type, entity_id) DO UPDATE SET transcript = excluded.transcript,"
        " metadata = excluded.metadata, retry_count = 0, last_error = NULL, completed_at = NULL",
        {utils::new_id(), queue_type, entity_id, transcript, utils::dump_spaced_ascii(metadata)});
    transaction.commit();
  }
  transcript_retry_logger()->info("Queued {} {} for transcript retry", queue_type, entity_id);
  // Planned after the commit, because the attempt reads the row through a connection of its own.
  schedule(entity_id, options_.retry_delays[0]);
}

void TranscriptRetryService::schedule(const std::string& entity_id, milliseconds delay) {
  // The key is the entity id, and a new plan replaces a waiting one, so an entity does not collect
  // several timers. The callback holds a bare this, so the service must outlive the attempts it
  // plans.
  const auto scheduled = timers_.schedule(
      entity_id, delay, [this, entity_id] { run_attempt(entity_id); }, runtime::KeyedTimers::IfWaiting::replace);
  // The row is already in the table, so a later start can still re-plan it.
  if (scheduled == runtime::KeyedTimers::Scheduled::stopped)
    transcript_retry_logger()->warn("No event loop available, transcript retry for {} not scheduled", entity_id);
}

void TranscriptRetryService::run_attempt(const std::string& entity_id) {
  // The chain of retries goes on only while attempt answers a delay; nothing means finished,
  // exhausted or given up for now.
  if (const auto next = attempt(entity_id)) schedule(entity_id, *next);
}

std::optional<milliseconds> TranscriptRetryService::attempt(const std::string& entity_id) {
  std::unique_ptr<Connection> connection;
  std::optional<database::Row> row;
  // A failure to open or read the database ends the chain without counting an attempt; the row
  // stays as it was for a later re-plan or sweep.
  try {
    connection = factory_();
    row = connection->query_one(
        "SELECT * FROM transcript_retry_queue WHERE entity_id = ? AND completed_at IS NULL ORDER BY rowid LIMIT 1",
        {entity_id});
  } catch (const std::exception& error) {
    transcript_retry_logger()->error("Transcript retry failed for {}: {}", entity_id, error.what());
    return std::nullopt;
  }
  if (!row) {
    transcript_retry_logger()->warn("Queue item {} not found or already completed", entity_id);
    return std::nullopt;
  }
  // retry_count holds past failures, so a count of 2 makes this attempt 3. A row already at
  // MAX_RETRY_ATTEMPTS gives a number one above it and is refused until the sweep sets the count
  // back to 0.
  const int attempt_number = static_cast<int>((*row)["retry_count"].as_int()) + 1;
  if (attempt_number > MAX_RETRY_ATTEMPTS) {
    transcript_retry_logger()->info("Transcript {} exhausted retries ({})", entity_id, attempt_number);
    return std::nullopt;
  }
  const std::string queue_type = (*row)["queue_type"].as_text();
  transcript_retry_logger()->info("Transcript retry attempt {} for {} {}", attempt_number, queue_type, entity_id);
  try {
    if (queue_type == "voice")
      attempt_voice(*connection, factory_, *row);
    else if (queue_type == "meeting")
      attempt_meeting(*connection, factory_, *row);
    else
      transcript_retry_logger()->error("Unknown queue type: {}", queue_type);
    // Reached after a success, but also after an unknown queue type, whose row stays open with its
    // count unchanged.
    return std::nullopt;
  } catch (const zoral::ai::ProxyUsageLimitError& error) {
    // More tries at short intervals would meet the same limit, so the count jumps straight to the
    // maximum. That ends this round and makes the row one that run_sweep selects. The meeting is
    // not marked as failed, as record_failure would do.
    try {
      store_outcome(*connection, (*row)["id"].as_text(), MAX_RETRY_ATTEMPTS, error.what());
      transcript_retry_logger()->info("Usage limit hit for {} {}, will retry in daily sweep", queue_type, entity_id);
    } catch (const std::exception& store_error) {
      transcript_retry_logger()->error("Transcript retry failed for {}: {}", entity_id, store_error.what());
    }
    return std::nullopt;
  } catch (const zoral::ai::ProxyError& error) {
    // Counts like any other failure but sends no telemetry of its own; record_failure reports once
    // the attempts are used up.
    return record_failure(*connection, *row, attempt_number, error.what());
  } catch (const std::exception& error) {
    // Not the cloud's failure, but still an attempt that failed: the run goes on.
    transcript_retry_logger()->error("Transcript retry failed for {}: {}", entity_id, error.what());
    telemetry::report_error("transcript_retry_failed", "exception", std::nullopt, {{"feature", queue_type}});
    return record_failure(*connection, *row, attempt_number, error.what());
  }
}

std::optional<milliseconds> TranscriptRetryService::record_failure(Connection& connection, const database::Row& row,
                                                                   int attempt_number, const std::string& error) {
  const std::string entity_id = row["entity_id"].as_text();
  const std::string queue_type = row["queue_type"].as_text();
  // If the outcome cannot be stored, no delay is answered: the count would not have grown, and
  // retrying on it could go on without end.
  try {
    store_outcome(connection, row["id"].as_text(), attempt_number, cut(error));
    transcript_retry_logger()->warn("Transcript retry attempt {} failed for {} {}", attempt_number, queue_type, entity_id);
    // enqueue has already used retry_delays[0], so a failed attempt 1 waits for entry 1, attempt 2
    // for entry 2, and so on. The list therefore needs at least MAX_RETRY_ATTEMPTS entries.
    if (attempt_number < MAX_RETRY_ATTEMPTS) return options_.retry_delays[static_cast<std::size_t>(attempt_number)];
    // Earlier failures leave the meeting's status alone, since a later attempt may still succeed;
    // this point is reached with the last one.
    if (queue_type == "meeting") mark_meeting_failed(connection, entity_id, cut(error));
    telemetry::report_error("transcript_exhausted", "max_retries", std::nullopt, {{"feature", queue_type}});
  } catch (const std::exception& store_error) {
    transcript_retry_logger()->error("Transcript retry failed for {}: {}", entity_id, store_error.what());
  }
  return std::nullopt;
}

std::string TranscriptRetryService::lookback_cutoff() const {
  // Printed in UTC in the shape SQLite's datetime('now') writes. Each part has a fixed width from
  // year down to second, so comparing the texts in SQL orders them by time.
  const auto cutoff = options_.clock() - std::chrono::days(options_.lookback_days);
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(system_clock::to_time_t(cutoff)));
}

std::size_t TranscriptRetryService::run_sweep() {
  auto connection = factory_();
  // Takes open rows whose attempts are used up, oldest rowid first, up to the batch size. Rows
  // beyond it keep their count and so remain candidates for the next sweep.
  const auto rows = connection->query(
      "SELECT id, entity_id FROM transcript_retry_queue WHERE completed_at IS NULL AND created_at >= ?"
      " AND retry_count >= ? ORDER BY rowid LIMIT ?",
      {lookback_cutoff(), MAX_RETRY_ATTEMPTS, static_cast<std::int64_t>(kSweepBatch)});
  if (rows.empty()) {
    transcript_retry_logger()->info("No transcripts need retry sweep");
    return 0;
  }
  {
    // The counts must be back at 0 and committed before anything is scheduled, as attempt refuses
    // a row whose count is still at the maximum.
    Transaction transaction(*connection);
    for (const auto& row : rows)
      connection->execute("UPDATE transcript_retry_queue SET retry_count = 0, last_error = NULL WHERE id = ?",
                          {row["id"].as_text()});
    transaction.commit();
  }
  // Spreads the calls out: with a spacing of 10 seconds three rows start after 0, 10 and 20
  // seconds.
  for (std::size_t k = 0; k < rows.size(); ++k)
    schedule(rows[k]["entity_id"].as_text(), options_.sweep_spacing * static_cast<long>(k));
  transcript_retry_logger()->info("Transcript retry sweep scheduled {} transcript(s)", rows.size());
  return rows.size();
}

std::size_t TranscriptRetryService::replan_unfinished() {
  // Errors are logged and answered as 0, so a failing database does not keep start from
  // completing.
  try {
    auto connection = factory_();
    fail_orphaned_meetings(*connection);
    std::vector<std::string> entities;
    // The counterpart of run_sweep's query: rows below the maximum continue where their count
    // stands, while exhausted ones wait for the sweep. The ids are gathered first and scheduled
    // after the read is over, since the first timer has no delay.
    connection->for_each_row(
        "SELECT entity_id FROM transcript_retry_queue WHERE completed_at IS NULL AND created_at >= ?"
        " AND retry_count < ? ORDER BY rowid",
        {lookback_cutoff(), MAX_RETRY_ATTEMPTS},
        [&entities](const database::RowView& row) { entities.emplace_back(row.text(0)); });
    for (std::size_t k = 0; k < entities.size(); ++k)
      schedule(entities[k], options_.sweep_spacing * static_cast<long>(k));
    if (!entities.empty()) transcript_retry_logger()->info("Re-planned {} unfinished transcript retries", entities.size());
    return entities.size();
  } catch (const std::exception& error) {
    transcript_retry_logger()->error("Failed to re-plan transcript retries: {}", error.what());
    return 0;
  }
}

void TranscriptRetryService::fail_orphaned_meetings(Connection& connection) {
  Transaction transaction(connection);
  // A meeting still in "processing" with no open queue row has nothing left to finish it after a
  // restart. One with an open row is spared, because its retry may yet complete. This must run
  // before new processing begins, or a live job would be marked as failed.
  const int failed = connection.execute(
      "UPDATE meetings SET processing_status = 'failed', processing_error = ?, updated_at = datetime('now')"
      " WHERE processing_status = 'processing' AND id NOT IN (SELECT entity_id FROM transcript_retry_queue"
      " WHERE queue_type = 'meeting' AND completed_at IS NULL)",
      {kInterrupted});
  transaction.commit();
  if (failed > 0) transcript_retry_logger()->info("Marked {} interrupted meeting processing(s) as failed", failed);
}

std::optional<milliseconds> TranscriptRetryService::waiting_delay(const std::string& entity_id) const {
  return timers_.waiting_delay(entity_id);
}

std::size_t TranscriptRetryService::waiting_count() const { return timers_.waiting_count(); }

std::optional<system_clock::time_point> TranscriptRetryService::next_sweep_at() const {
  // Locked because the value is set and cleared under the same mutex; it is empty before the first
  // planning and after stop.
  runtime::MutexLock lock(mutex_);
  return next_sweep_;
}

void TranscriptRetryService::arm_daily_sweep() {
  runtime::MutexLock lock(mutex_);
  if (!sweep_timer_) return;  // stopped
  // Read once, so that the target and the wait are worked out from the same moment.
  const auto now = options_.clock();
  const auto target = utils::next_local_hour(now, options_.sweep_hour);
  const auto wait = utils::wait_until(target, now);
  next_sweep_ = target;
  transcript_retry_logger()->info("Next transcript retry sweep scheduled for {} ({}s from now)", local_text(target),
                 std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  sweep_timer_->expires_after(wait);
  // The waiting handler holds a weak reference, so it does not keep the service alive. This needs
  // the service to be owned by a shared_ptr; otherwise the reference is empty and no sweep would
  // run.
  sweep_timer_->async_wait([weak = weak_from_this(), target](const std::error_code& error) {
    if (error) return;  // stopped
    auto self = weak.lock();
    if (!self) return;
    // The sweep's database work goes to a worker so that it does not hold up the event loop. The
    // job carries a bare pointer, so the service must not be destroyed before the job ends.
    self->timers_.post([service = self.get(), target] {
      std::chrono::milliseconds pause{0};
      try {
        // A wake before the time (the clock was set back) only plans again.
        if (service->options_.clock() >= target) service->run_sweep();
      } catch (const std::exception& sweep_error) {
        transcript_retry_logger()->error("Error in transcript retry sweep loop: {}", sweep_error.what());
        // After an error planning waits for this pause; otherwise it stays 0 and the next sweep is
        // planned at once.
        pause = service->options_.sweep_error_pause;
      }
      // arm_sweep_after takes no lock itself, so it must be called with mutex_ held.
      runtime::MutexLock lock(service->mutex_);
      service->arm_sweep_after(pause);
    });
  });
}

void TranscriptRetryService::arm_sweep_after(milliseconds pause) {
  if (!sweep_timer_) return;  // stopped
  sweep_timer_->expires_after(pause);
  // Goes through the timer even for a pause of 0, so planning runs on the loop and takes mutex_
  // there, after the worker's lock is released. Until then next_sweep_ still shows the previous
  // target.
  sweep_timer_->async_wait([weak = weak_from_this()](const std::error_code& error) {
    if (error) return;
    if (auto self = weak.lock()) self->arm_daily_sweep();
  });
}

std::shared_ptr<TranscriptRetryService> init_transcript_retry_service(database::ConnectionFactory factory,
                                                                      TranscriptRetryService::Options options) {
  // Made as a shared_ptr because the sweep handlers rely on weak_from_this. The service is
  // installed but not started; the caller still has to call start with its loop.
  auto service = std::make_shared<TranscriptRetryService>(std::move(factory), std::move(options));
  install_transcript_retry_service(service);
  return service;
}

}  // namespace zoral::services::meetings
