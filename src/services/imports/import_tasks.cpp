// The import task service: rows, scheduling onto the loop, one queue per source, and the runs
// on the workers with their outcome written back into the row.
#include "services/imports/import_tasks.hpp"

#include <asio/post.hpp>

#include "log/log.hpp"
#include "runtime/slot.hpp"
#include "services/imports/apple_notes.hpp"
#include "services/imports/google_docs.hpp"
#include "services/imports/granola.hpp"
#include "utils/text.hpp"

namespace zoral::services::imports {
namespace {

using database::Connection;
using models::integrations::ImportResponse;
using models::integrations::ImportTask;

auto import_tasks_logger() { return log::get("zoral.services.import_tasks"); }

// Set by init_import_task_service() and emptied by reset_import_task_service(). constinit has it
// initialised at compile time, so it does not depend on the start-up order of other globals.
constinit runtime::Slot<ImportTaskService> slot;

// Reads at most one row. "No such row" comes back as nullopt, while a database error propagates to
// the caller, which logs it.
std::optional<ImportTask> task_where(Connection& connection, const std::string& sql, const database::Params& params) {
  const auto row = connection.query_one(sql, params);
  if (!row) return std::nullopt;
  return ImportTask::from_row(*row);
}

}  // namespace

// options_ is declared before workers_ in the class, so it is already initialised when the pool
// takes its thread count from it. Keep that member order.
ImportTaskService::ImportTaskService(database::ConnectionFactory factory, Options options)
    : factory_(std::move(factory)), options_(options), workers_(options_.workers) {}

// Posted work uses a raw `this`, so the threads must be joined here in the body. mutex_ and the
// run maps are declared after workers_ and would be destroyed before the pool's own destructor
// ran.
ImportTaskService::~ImportTaskService() {
  workers_.stop();
  workers_.join();
}

// `loop` is kept as a bare pointer that submit() uses later, so it must outlive the running
// service. The lock covers only the state change and is released before the database is touched.
void ImportTaskService::start(asio::io_context& loop) {
  {
    runtime::MutexLock lock(mutex_);
    // A second start while running returns before the UPDATE below, which would otherwise mark the
    // live runs of this process as failed.
    if (running_) return;
    running_ = true;
    loop_ = &loop;
  }
  // A failed clean-up is only logged. The service is already marked running and accepts imports
  // regardless.
  try {
    factory_()->execute(
        "UPDATE import_tasks SET status = 'failed', error_message = 'Server restarted during import',"
        " completed_at = datetime('now') WHERE status IN ('running', 'pending')");
  } catch (const std::exception& error) {
    import_tasks_logger()->warn("Failed to clean up stale import tasks: {}", error.what());
  }
  import_tasks_logger()->info("Import task service started");
}

// Cancelling is cooperative: the flag is read in admit(), execute() and finished(), and nothing
// interrupts work in progress. source_busy_ is left alone, because a run already handed to a
// worker still passes through finished(), which frees its source.
void ImportTaskService::stop() noexcept {
  {
    runtime::MutexLock lock(mutex_);
    running_ = false;
    // running_runs_ also holds the runs still waiting for their source, so this loop reaches those
    // too. The flag is atomic because workers read it without taking the mutex.
    for (auto& [task_id, run] : running_runs_) run->cancelled->store(true);
    running_runs_.clear();
    waiting_.clear();
  }
  import_tasks_logger()->info("Import task service stopped");
}

void ImportTaskService::submit_apple_notes(const std::string& task_id,
                                           std::vector<models::integrations::AppleNoteImport> notes,
                                           bool create_folder) {
  // Counted before the vector is moved into the request on the next line, after which its size no
  // longer tells the number of notes.
  const auto total = static_cast<std::int64_t>(notes.size());
  models::integrations::ImportRequest request{std::move(notes), create_folder};
  // "apple_notes" is both the row's source column and the key of the queue, while "Apple Notes"
  // appears only in log lines. The closure owns its request, since it runs on a worker after this
  // call has returned.
  submit(task_id, "apple_notes", total, "Apple Notes",
         [request = std::move(request)](Connection& connection, const ProgressSink& progress) {
           return import_apple_notes(connection, request, progress);
         });
}

void ImportTaskService::submit_google_docs(const std::string& task_id, const std::string& access_token,
                                           std::vector<std::string> document_ids, const std::string& duplicate_action) {
  const auto total = static_cast<std::int64_t>(document_ids.size());
  // The token and the ids are stored in the closure. A run that waits behind another one uses the
  // token as it was at submission.
  submit(task_id, "google_docs", total, "Google Docs",
         [access_token, ids = std::move(document_ids), duplicate_action](Connection& connection,
                                                                         const ProgressSink& progress) {
           return import_google_docs_by_id(connection, access_token, ids, duplicate_action, progress);
         });
}

void ImportTaskService::submit_google_docs_with_content(const std::string& task_id,
                                                        std::vector<models::integrations::GoogleDocImport> documents,
                                                        const std::string& duplicate_action) {
  const auto total = static_cast<std::int64_t>(documents.size());
  // Uses the same source key as submit_google_docs(), so imports by id and imports with content
  // share one queue and never run side by side.
  submit(task_id, "google_docs", total, "Google Docs (with content)",
         [documents = std::move(documents), duplicate_action](Connection& connection, const ProgressSink& progress) {
           return import_google_docs(connection, documents, duplicate_action, progress);
         });
}

void ImportTaskService::submit_granola(const std::string& task_id, std::vector<std::string> meeting_ids,
                                       bool include_transcripts, const std::string& duplicate_action) {
  const auto total = static_cast<std::int64_t>(meeting_ids.size());
  submit(task_id, "granola", total, "Granola",
         [ids = std::move(meeting_ids), include_transcripts, duplicate_action](Connection& connection,
                                                                               const ProgressSink& progress) {
           // This importer answers with counts instead of an ImportResponse, so they are copied
           // over. `results` stays empty, which is enough because execute() and write_outcome()
           // read only the counts.
           const auto counts = import_granola_by_id(connection, ids, include_transcripts, duplicate_action, progress);
           ImportResponse response;
           response.imported = counts.imported;
           response.skipped = counts.skipped;
           response.failed = counts.failed;
           return response;
         });
}

// The path of a run is submit() on the caller's thread, admit() on the loop, then execute() and
// finished() on a worker. The row is inserted first, so that a status query finds the task as
// pending and later updates have a row to change.
void ImportTaskService::submit(const std::string& task_id, const std::string& source, std::int64_t total_items,
                               std::string label, Work work) {
  insert_row(task_id, source, total_items);
  auto run = std::make_shared<Run>(Run{task_id, source, std::move(label), std::move(work)});
  runtime::MutexLock lock(mutex_);
  // A handler posted to a stopped loop would not run, so the run is dropped here. Its row stays
  // pending until the next start() marks it failed.
  if (!running_ || !loop_ || loop_->stopped()) {
    import_tasks_logger()->warn("No event loop available for import task");
    return;
  }
  // Submitting a task id again replaces the earlier entry, which is why finished() compares the
  // run itself and not just the id.
  running_runs_[task_id] = run;
  // The mutex is still held here. asio::post never calls the handler from within the call, so
  // admit() cannot try to lock the same mutex on this thread; asio::dispatch could. The weak
  // reference lets the handler do nothing once the service is gone.
  asio::post(*loop_, [weak = weak_from_this(), run] {
    if (auto self = weak.lock()) self->admit(run);
  });
}

void ImportTaskService::insert_row(const std::string& task_id, const std::string& source, std::int64_t total_items) {
  try {
    factory_()->execute("INSERT INTO import_tasks (id, source, status, total_items) VALUES (?, ?, 'pending', ?)",
                        {task_id, source, total_items});
  } catch (const std::exception& error) {
    import_tasks_logger()->error("Failed to create import task row: {}", error.what());
  }
}

// With two runs A and B of one source, A marks the source busy and goes to a worker, and B is put
// in waiting_. When A ends, finished() dispatches B and the source stays busy throughout.
void ImportTaskService::admit(std::shared_ptr<Run> run) {
  runtime::MutexLock lock(mutex_);
  // stop() sets the flag under this same mutex, so a run cancelled before this point is neither
  // queued nor able to mark its source busy.
  if (run->cancelled->load()) return;
  if (source_busy_[run->source]) {
    waiting_[run->source].push_back(std::move(run));
    return;
  }
  source_busy_[run->source] = true;
  dispatch(std::move(run));
}

// The worker holds no strong reference: the destructor, never run on a worker, joins the workers
// before the service goes.
void ImportTaskService::dispatch(std::shared_ptr<Run> run) {
  asio::post(workers_, [this, run = std::move(run)] {
    // execute() turns exceptions from the import into a failed row, so finished() follows a failed
    // or cancelled run too. Without that call the source would stay busy and its queue would never
    // move.
    execute(*run);
    finished(*run);
  });
}

void ImportTaskService::finished(const Run& run) {
  runtime::MutexLock lock(mutex_);
  // The entry may belong to a newer run with the same task id, so it is erased only when it is
  // this very run. The posted closure still owns the run, so `run` stays valid after the erase.
  if (const auto entry = running_runs_.find(run.task_id); entry != running_runs_.end() && entry->second.get() == &run)
    running_runs_.erase(entry);
  auto& queue = waiting_[run.source];
  while (!queue.empty() && queue.front()->cancelled->load()) queue.pop_front();
  // The busy flag drops only when nobody waits. Otherwise it stays true across the hand-over, so a
  // run admitted meanwhile queues up instead of starting beside the next one.
  if (queue.empty()) {
    source_busy_[run.source] = false;
    return;
  }
  auto next = std::move(queue.front());
  queue.pop_front();
  dispatch(std::move(next));
}

void ImportTaskService::execute(const Run& run) {
  // Cancelled before it began: the row keeps "pending", which the next start() turns into "failed"
  // just like "running".
  if (run.cancelled->load()) return;
  write_status(run.task_id, "running");
  try {
    // Opened inside the try, so that a failure to connect also ends as a failed row.
    auto connection = factory_();
    const auto response = run.work(*connection, progress_sink(run.task_id));
    if (run.cancelled->load()) return;  // stopped: the row keeps "running" until the next start
    write_outcome(run.task_id, "completed", response, "");
    // An import can change a table's size by orders of magnitude; plans chosen on the old
    // statistics would stay until shut-down. The connection that wrote is the one that knows.
    if (response.imported > 0) database::refresh_planner_statistics(*connection);
    import_tasks_logger()->info("[Import] {} complete: {} imported, {} skipped, {} failed", run.label, response.imported,
                   response.skipped, response.failed);
  } catch (const std::exception& error) {
    import_tasks_logger()->error("[Import] {} task {} failed: {}", run.label, run.task_id, error.what());
    if (run.cancelled->load()) return;
    // Cuts by code points, so a long message is not split inside a UTF-8 character. The empty
    // counts are not written for a failed run; the row keeps those of its last committed batch.
    write_outcome(run.task_id, "failed", {}, std::string(utils::truncate_code_points(error.what(), kMaxTaskErrorLength)));
  }
}

// The callback copies the task id and does not use the service. It writes through the import's own
// connection, because the update has to belong to the transaction that is open there.
ProgressSink ImportTaskService::progress_sink(const std::string& task_id) const {
  return [task_id](Connection& connection, const ImportCounts& counts) {
    connection.execute("UPDATE import_tasks SET imported_count = ?, skipped_count = ?, failed_count = ? WHERE id = ?",
                       {counts.imported, counts.skipped, counts.failed, task_id});
  };
}

void ImportTaskService::write_status(const std::string& task_id, const std::string& status) {
  try {
    factory_()->execute("UPDATE import_tasks SET status = ? WHERE id = ?", {status, task_id});
  } catch (const std::exception& error) {
    import_tasks_logger()->error("Failed to update import task {}: {}", task_id, error.what());
  }
}

// One statement, so a reader never sees a finished row without its completion time.
void ImportTaskService::write_outcome(const std::string& task_id, const std::string& status,
                                      const ImportResponse& counts, const std::string& error_message) {
  try {
    auto connection = factory_();
    // Any status other than "completed" takes the second branch, which stores the message and
    // leaves the counts alone. A completed run ignores error_message.
    if (status == "completed") {
      connection->execute(
          "UPDATE import_tasks SET status = ?, imported_count = ?, skipped_count = ?, failed_count = ?,"
          " completed_at = datetime('now') WHERE id = ?",
          {status, counts.imported, counts.skipped, counts.failed, task_id});
    } else {
      connection->execute(
          "UPDATE import_tasks SET status = ?, error_message = ?, completed_at = datetime('now') WHERE id = ?",
          {status, error_message, task_id});
    }
  } catch (const std::exception& error) {
    import_tasks_logger()->error("Failed to update import task {}: {}", task_id, error.what());
  }
}

// nullopt stands for an unknown id as well as for a failed read; only the log tells them apart.
std::optional<ImportTask> ImportTaskService::get_task_status(const std::string& task_id) {
  try {
    auto connection = factory_();
    return task_where(*connection, "SELECT * FROM import_tasks WHERE id = ?", {task_id});
  } catch (const std::exception& error) {
    import_tasks_logger()->error("Failed to get task status: {}", error.what());
    return std::nullopt;
  }
}

std::optional<ImportTask> ImportTaskService::get_active_task() {
  try {
    auto connection = factory_();
    if (auto running = task_where(*connection,
                                  "SELECT * FROM import_tasks WHERE status = 'running'"
                                  " ORDER BY created_at DESC, rowid DESC LIMIT 1",
                                  {}))
      return running;
    // Both sides are UTC text from datetime('now'), so comparing strings compares times. At
    // 12:07:00 the bound is 12:02:00: a task finished at 12:03:00 is returned, one finished at
    // 12:02:00 is not. These times have whole seconds, so rowid settles ties.
    return task_where(*connection,
                      "SELECT * FROM import_tasks WHERE status IN ('completed', 'failed')"
                      " AND completed_at > datetime('now', '-5 minutes') ORDER BY completed_at DESC, rowid DESC LIMIT 1",
                      {});
  } catch (const std::exception& error) {
    import_tasks_logger()->error("Failed to get active task: {}", error.what());
    return std::nullopt;
  }
}

std::shared_ptr<ImportTaskService> init_import_task_service(database::ConnectionFactory factory,
                                                            ImportTaskService::Options options) {
  // The service must be owned by a shared_ptr, or weak_from_this() in submit() would give an empty
  // reference and no run would be admitted.
  return slot.install(std::make_shared<ImportTaskService>(std::move(factory), options));
}

std::shared_ptr<ImportTaskService> get_import_task_service() { return slot.get(); }

// Drops only the slot's reference. A caller that still holds the pointer keeps the service alive.
void reset_import_task_service() { slot.install(nullptr); }

}  // namespace zoral::services::imports
