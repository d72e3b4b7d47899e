// The import task service: every submitted import is a row of import_tasks and a run scheduled
// on the event loop, whose fetch and import work happens on the service's worker threads. Runs
// of one source go one after the other (two at once would store the same notes twice); the
// counts reach the row as the run goes. Touches import_tasks and, through the imports, what
// they touch.
#pragma once

#include <asio/io_context.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/integrations/imports.hpp"
#include "runtime/background_service.hpp"
#include "runtime/thread_annotations.hpp"
#include "runtime/thread_pool.hpp"
#include "services/imports/imported_notes.hpp"

namespace zoral::services::imports {

inline constexpr std::size_t kMaxTaskErrorLength = 500;

class ImportTaskService : public runtime::BackgroundService,
                          public std::enable_shared_from_this<ImportTaskService> {
 public:
  struct Options {
    std::size_t workers = 2;  // runs of different sources at once
  };

  // Create with std::make_shared: scheduled runs keep a weak reference to the service.
  ImportTaskService(database::ConnectionFactory factory, Options options);
  ~ImportTaskService() override;

  // Keeps `loop` and fails the rows that a previous process left pending or running.
  void start(asio::io_context& loop) override;
  // Cancels the runs not yet on a worker; a run already importing finishes its writes but
  // leaves its row "running", which the next start fails.
  void stop() noexcept override;

  void submit_apple_notes(const std::string& task_id, std::vector<models::integrations::AppleNoteImport> notes,
                          bool create_folder = true);
  void submit_google_docs(const std::string& task_id, const std::string& access_token,
                          std::vector<std::string> document_ids, const std::string& duplicate_action = "skip");
  void submit_google_docs_with_content(const std::string& task_id,
                                       std::vector<models::integrations::GoogleDocImport> documents,
                                       const std::string& duplicate_action = "skip");
  // The Granola run: the fetch and the import on a worker; its `updated` count is not recorded.
  void submit_granola(const std::string& task_id, std::vector<std::string> meeting_ids, bool include_transcripts = true,
                      const std::string& duplicate_action = "skip");

  std::optional<models::integrations::ImportTask> get_task_status(const std::string& task_id);
  // The running task created last, else the task finished last within the past 5 minutes.
  std::optional<models::integrations::ImportTask> get_active_task();

 private:
  using Work = std::function<models::integrations::ImportResponse(database::Connection&, const ProgressSink&)>;
  struct Run {
    std::string task_id, source, label;
    Work work;
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  };

  void submit(const std::string& task_id, const std::string& source, std::int64_t total_items, std::string label,
              Work work);
  void insert_row(const std::string& task_id, const std::string& source, std::int64_t total_items);
  // On the loop: hands the run to a worker, or queues it behind the running run of its source.
  void admit(std::shared_ptr<Run> run);
  // Posts the run, and then the start of the next of its source, onto a worker.
  void dispatch(std::shared_ptr<Run> run);
  void execute(const Run& run);
  void finished(const Run& run);
  void write_status(const std::string& task_id, const std::string& status);
  void write_outcome(const std::string& task_id, const std::string& status,
                     const models::integrations::ImportResponse& counts, const std::string& error_message);
  ProgressSink progress_sink(const std::string& task_id) const;

  database::ConnectionFactory factory_;
  Options options_;
  runtime::ThreadPool workers_;
  runtime::Mutex mutex_;
  bool running_ ZORAL_GUARDED_BY(mutex_) = false;
  asio::io_context* loop_ ZORAL_GUARDED_BY(mutex_) = nullptr;
  // By task id, from scheduling to the end.
  std::map<std::string, std::shared_ptr<Run>> running_runs_ ZORAL_GUARDED_BY(mutex_);
  // By source, behind its running run.
  std::map<std::string, std::deque<std::shared_ptr<Run>>> waiting_ ZORAL_GUARDED_BY(mutex_);
  std::map<std::string, bool> source_busy_ ZORAL_GUARDED_BY(mutex_);
};

// Creates the process-wide service (replacing any earlier one) and returns it.
std::shared_ptr<ImportTaskService> init_import_task_service(database::ConnectionFactory factory,
                                                            ImportTaskService::Options options = {});
// The process-wide service, or nullptr before start-up.
std::shared_ptr<ImportTaskService> get_import_task_service();
// Tests: removes the process-wide service.
void reset_import_task_service();

}  // namespace zoral::services::imports
