// What every importer shares: the reading of the sources' times, the already-imported test,
// the import_history record, the grouping of an import's writes into savepoints and batches
// that carry the run's counts, and the staggered enrichment of the imported notes.
// Touches notes (reads) and import_history; the progress callback writes what its owner wants.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "models/integrations/imports.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::imports {

// An imported item's HTML above this size is refused as a failed item.
inline constexpr std::size_t kMaxImportedHtmlBytes = 10 * 1024 * 1024;

// A source item the import refuses; its text is the item's error.
class ImportItemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ImportItemError when `html` is larger than kMaxImportedHtmlBytes.
void check_imported_size(std::string_view html, std::string_view kind);

// A source's time: ISO 8601 date or date-time, "Z" read as +00:00, its offset kept; an empty or
// unreadable text (logged) gives the current local time without offset.
utils::DateTime parse_import_date(std::string_view text);

// The day a note is filed under: the local date of a time that carries an offset, the date as
// written of one without.
std::string note_date(const utils::DateTime& time);

// The time columns of an imported note from its source's creation and modification times:
// `date` by note_date of the modification, the others in ISO 8601 form. An `updated_at` of
// nothing leaves the column to the notes table's own upkeep, which stamps the time of the write
// in the one form every other writer of the column gets.
struct NoteTimes {
  std::string date, timestamp, created_at;
  std::optional<std::string> updated_at;
};
NoteTimes note_times(std::string_view creation_time, std::string_view modification_time);

// A new note row as an importer writes it; columns not named keep the table's defaults.
struct ImportedNote {
  std::string text, title;
  NoteTimes times;
  std::optional<std::string> type;
  std::string source, source_id;
  std::optional<std::string> source_url, folder_id;
};
// Inserts the note with a new 21-character id and answers the id.
std::string insert_imported_note(database::Connection& connection, const ImportedNote& note);

// Visits the rows of `select` + " WHERE source = ? AND source_id IN (...)" + `condition` for the
// ids, a few hundred per query (below SQLite's limit on bound parameters).
void for_each_note_of_sources(database::Connection& connection, std::string_view select, std::string_view condition,
                              const std::string& source, const std::vector<std::string>& source_ids,
                              const std::function<void(const database::Row&)>& visit);

// Every id of `source_ids` that a live note of `source` carries, once per such note.
std::vector<std::string> check_imported_notes(database::Connection& connection, const std::string& source,
                                              const std::vector<std::string>& source_ids);

struct HistoryEntry {
  std::string source, source_id;
  std::optional<std::string> note_id;
  std::string original_title;
  std::optional<std::string> original_folder;
  std::string status;  // "success" or "error"
  std::optional<std::string> error_message;
};

// Replaces the item's import_history row; imported_at is now, local time without offset.
void write_import_history(database::Connection& connection, const HistoryEntry& entry);

struct ImportCounts {
  std::int64_t imported = 0, skipped = 0, failed = 0;
};

// Called inside an import's open transaction just before each batch commits, with the counts
// so far: the import task service writes them into the task's row, so they land with the notes.
using ProgressSink = std::function<void(database::Connection&, const ImportCounts&)>;

struct BatchLimits {
  std::size_t items = 50;
  std::chrono::milliseconds interval{1000};
};

// Groups an import's writes: each item is one savepoint (all of its writes or none), inside a
// transaction that commits every `limits.items` items or `limits.interval`, and at the end.
class ImportBatches {
 public:
  ImportBatches(database::Connection& connection, const models::integrations::ImportResponse& response,
                ProgressSink sink, BatchLimits limits = {});

  // Runs `write` as one savepoint; a throw rolls back its writes and propagates.
  template <class Write>
  auto item(Write&& write) {
    open_batch();
    database::Transaction savepoint(connection_);
    auto result = write();
    savepoint.commit();
    return result;
  }
  // Like item(), but a failure is only logged: for the record of a failed item.
  void item_ignoring_failure(const std::function<void()>& write);
  // After each item: commits the batch when it is full or old enough.
  void item_done();
  // Commits what is open, with the final counts.
  void finish();

 private:
  void open_batch();
  void commit_batch();

  database::Connection& connection_;
  const models::integrations::ImportResponse& response_;
  ProgressSink sink_;
  BatchLimits limits_;
  std::optional<database::Transaction> batch_;
  std::size_t items_in_batch_ = 0;
  std::chrono::steady_clock::time_point batch_started_;
};

// Counts the item and records its result.
void count_imported(models::integrations::ImportResponse& response, const std::string& source_id,
                    const std::string& note_id, const std::string& title);
void count_skipped(models::integrations::ImportResponse& response, const std::string& source_id,
                   const std::string& title);
// Counts the item failed with the entry's error and writes the entry ("error", no note) as its
// history row in its own savepoint; a failure of that write is only logged.
void record_failed_item(database::Connection& connection, ImportBatches& batches,
                        models::integrations::ImportResponse& response, const HistoryEntry& entry);

// The end of an import: commits the last batch, hands every imported note to the enrichment
// service 5 s apart in result order (nothing before start-up), and logs "<label> import complete".
void complete_import(ImportBatches& batches, const models::integrations::ImportResponse& response,
                     std::string_view label);

}  // namespace zoral::services::imports
