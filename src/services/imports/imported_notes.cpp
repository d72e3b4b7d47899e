// The importers' shared steps over the notes and import_history tables.
#include "services/imports/imported_notes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.hpp"
#include "models/content_types.hpp"
#include "utils/ids.hpp"
#include "utils/stored_time.hpp"
#include "utils/text.hpp"
#include "services/content/enrichment_schedule.hpp"

namespace zoral::services::imports {
namespace {

using database::Connection;
using models::integrations::ImportResponse;

// Ids per query of the already-imported test: far below SQLite's limit on bound parameters.
constexpr std::size_t kIdsPerQuery = 500;
// Multiplied by the position among the imported notes: the first waits 5 s, the third 15 s.
constexpr std::chrono::seconds kEnrichmentStagger{5};

auto imported_notes_logger() { return log::get("zoral.services.imports"); }

// Dropping the offset makes later formatting and note_date() use the local date and time as they
// stand.
utils::DateTime local_now_without_offset() { return {utils::now_with_timezone().local, std::nullopt}; }

// A bare date is read as midnight without an offset: "2024-03-05" becomes "2024-03-05T00:00:00".
// Having no offset, it keeps its day in note_date() whatever the local zone.
std::optional<utils::DateTime> parse_date_or_datetime(const std::string& text) {
  if (auto parsed = utils::parse_datetime(text)) return parsed;
  if (utils::iso_date(text)) return utils::parse_datetime(text + "T00:00:00");
  return std::nullopt;
}

}  // namespace

void check_imported_size(std::string_view html, std::string_view kind) {
  // Counts bytes, not characters. HTML of exactly 10,485,760 bytes still passes.
  if (html.size() > kMaxImportedHtmlBytes)
    throw ImportItemError(fmt::format("{} is larger than {} MB", kind, kMaxImportedHtmlBytes / (1024 * 1024)));
}

utils::DateTime parse_import_date(std::string_view text) {
  if (text.empty()) return local_now_without_offset();
  std::string normalized;
  for (char c : text) {
    // "2024-03-05T10:00:00Z" becomes "2024-03-05T10:00:00+00:00". Every capital Z is replaced
    // wherever it stands; a lower-case z is passed on as it is.
    if (c == 'Z') normalized += "+00:00";
    else normalized += c;
  }
  if (auto parsed = parse_date_or_datetime(normalized)) return *parsed;
  imported_notes_logger()->warn("Failed to parse date: {}, using current time", text);
  return local_now_without_offset();
}

std::string note_date(const utils::DateTime& time) { return utils::local_date_of(time); }

// The modification time is parsed once and used for date, timestamp and updated_at, so the three
// agree even when the text is empty and the current time stands in. Only created_at comes from the
// creation time.
NoteTimes note_times(std::string_view creation_time, std::string_view modification_time) {
  const auto modified = parse_import_date(modification_time);
  const auto timestamp = utils::format_iso(modified);
  return {note_date(modified), timestamp, utils::format_iso(parse_import_date(creation_time)), timestamp};
}

std::string imported_title(std::string_view title) {
  return std::string(utils::truncate_code_points(title, kMaxImportedTitleLength));
}

std::string insert_imported_note(Connection& connection, const ImportedNote& note) {
  std::string id = utils::new_id();
  // The values are bound by position and must follow the column list. The text is stored whole,
  // the title cut to its maximum length. No transaction is opened here, so the write belongs to
  // whatever the caller has open.
  connection.execute(
      "INSERT INTO notes (id, text, title, date, timestamp, type, source, source_id, source_url, folder_id,"
      " created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {id, note.text, imported_title(note.title), note.times.date, note.times.timestamp, note.type, note.source, note.source_id,
       note.source_url, note.folder_id, note.times.created_at, note.times.updated_at});
  return id;
}

// `select` and `condition` become part of the SQL text, so they must be fixed fragments from the
// code; the source and the ids are bound as parameters.
void for_each_note_of_sources(Connection& connection, std::string_view select, std::string_view condition,
                              const std::string& source, const std::vector<std::string>& source_ids,
                              const std::function<void(const database::Row&)>& visit) {
  // 1,200 ids give queries of 500, 500 and 200, and an empty list gives none. An id repeated in
  // two different groups has its rows visited twice.
  for (std::size_t start = 0; start < source_ids.size(); start += kIdsPerQuery) {
    const std::size_t count = std::min(kIdsPerQuery, source_ids.size() - start);
    // The source comes first because its placeholder precedes those of the id list.
    database::Params params = {source};
    params.insert(params.end(), source_ids.begin() + static_cast<std::ptrdiff_t>(start),
                  source_ids.begin() + static_cast<std::ptrdiff_t>(start + count));
    const auto sql = fmt::format("{} WHERE source = ? AND source_id IN ({}){}", select,
                                 database::placeholders(count), condition);
    for (const auto& row : connection.query(sql, params)) visit(row);
  }
}

std::vector<std::string> check_imported_notes(Connection& connection, const std::string& source,
                                              const std::vector<std::string>& source_ids) {
  std::vector<std::string> imported;
  // A deleted note does not count as imported, so its source id is missing from the answer. The
  // ids come in the order of the rows, not that of `source_ids`.
  for_each_note_of_sources(connection, "SELECT source_id FROM notes", " AND is_deleted = 0", source, source_ids,
                           [&imported](const database::Row& row) { imported.push_back(row["source_id"].as_text()); });
  return imported;
}

void write_import_history(Connection& connection, const HistoryEntry& entry) {
  // The whole row is replaced, so a later success does not keep the error message of an earlier
  // failure.
  connection.execute(
      "INSERT OR REPLACE INTO import_history (source, source_id, note_id, imported_at, original_title,"
      " original_folder, status, error_message) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      {entry.source, entry.source_id, entry.note_id, utils::format_iso(local_now_without_offset()),
       imported_title(entry.original_title), entry.original_folder, entry.status, entry.error_message});
}

// The connection and the response are kept by reference and must outlive this object. The importer
// goes on changing the response, and each commit reads its counts as they are at that moment.
ImportBatches::ImportBatches(Connection& connection, const ImportResponse& response, ProgressSink sink,
                             BatchLimits limits)
    : connection_(connection), response_(response), sink_(std::move(sink)), limits_(limits) {}

// Opened on first need and left alone while open, so callers can call it freely. The age of a
// batch is counted from here.
void ImportBatches::open_batch() {
  if (batch_) return;
  batch_.emplace(connection_);
  items_in_batch_ = 0;
  batch_started_ = std::chrono::steady_clock::now();
}

// Needs an open batch. The sink runs before the commit so that the counts are stored together with
// the notes they count; an empty sink is skipped. The reset lets the next open_batch() begin a new
// transaction.
void ImportBatches::commit_batch() {
  if (sink_) sink_(connection_, {response_.imported, response_.skipped, response_.failed});
  batch_->commit();
  batch_.reset();
}

void ImportBatches::item_ignoring_failure(const std::function<void()>& write) {
  try {
    // item() stores what its callable returns, which cannot be void, hence the wrapper that
    // answers true.
    item([&write] {
      write();
      return true;
    });
  } catch (const std::exception& error) {
    imported_notes_logger()->warn("Failed to record a failed import item: {}", error.what());
  }
}

void ImportBatches::item_done() {
  open_batch();  // a skipped item still counts towards the batch and its counts
  ++items_in_batch_;
  // The age is tested only after an item, so one slow item can stretch a batch beyond the
  // interval. With the defaults, the 50th item commits, or an earlier one that ends a second or
  // more after the batch opened.
  if (items_in_batch_ >= limits_.items || std::chrono::steady_clock::now() - batch_started_ >= limits_.interval)
    commit_batch();
}

void ImportBatches::finish() {
  // Opens a batch even when none is pending, so that the sink gets the final counts also for an
  // import without items.
  open_batch();
  commit_batch();
}

void count_imported(ImportResponse& response, const std::string& source_id, const std::string& note_id,
                    const std::string& title) {
  ++response.imported;
  response.results.push_back({source_id, "imported", note_id, imported_title(title), std::nullopt});
}

void count_skipped(ImportResponse& response, const std::string& source_id, const std::string& title) {
  ++response.skipped;
  // Without a note id the result is passed over when enrichment is scheduled.
  response.results.push_back({source_id, "skipped", std::nullopt, imported_title(title), std::nullopt});
}

// The failure is counted before the history write, so it shows in the response even if that write
// fails. item_done() is not called here; moving the batch on is left to the caller.
void record_failed_item(Connection& connection, ImportBatches& batches, ImportResponse& response,
                        const HistoryEntry& entry) {
  ++response.failed;
  response.results.push_back(
      {entry.source_id, "error", std::nullopt, imported_title(entry.original_title), entry.error_message});
  batches.item_ignoring_failure([&] { write_import_history(connection, entry); });
}

namespace {

void schedule_enrichment_of_imported(const ImportResponse& response, std::string_view label) {
  const auto scheduler = content::get_enrichment_service();
  if (!scheduler) return;
  int scheduled = 0;
  try {
    for (const auto& result : response.results) {
      if (result.status != "imported" || !result.note_id) continue;
      // Raised only for imported notes, so skipped and failed items leave no gap: imported,
      // skipped, imported gives delays of 5 s and 10 s.
      ++scheduled;
      scheduler->schedule_enrichment(*result.note_id, models::content_types::note.name, kEnrichmentStagger * scheduled);
    }
  } catch (const std::exception& error) {
    // The notes are already committed at this point, so a scheduling error ends the loop but does
    // not fail the import. Notes scheduled before it stay scheduled.
    imported_notes_logger()->warn("Failed to schedule bulk enrichment: {}", error.what());
  }
  if (scheduled > 0) imported_notes_logger()->info("Scheduled enrichment for {} imported {} (staggered)", scheduled, label);
}

}  // namespace

void complete_import(ImportBatches& batches, const ImportResponse& response, std::string_view label) {
  // Must come first: enrichment gets only note ids, and the notes have to be committed before
  // other connections can read them. If the commit throws, nothing is scheduled.
  batches.finish();
  schedule_enrichment_of_imported(response, label);
  imported_notes_logger()->info("{} import complete: {} imported, {} skipped, {} failed", label, response.imported, response.skipped,
                 response.failed);
}

}  // namespace zoral::services::imports
