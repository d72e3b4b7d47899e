// import_apple_notes: the folder and the already-imported test once, then each note in request
// order as one savepoint (note row, history row, search index), then the enrichment hand-off.
#include "services/imports/apple_notes.hpp"

#include <set>

#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/content/folders.hpp"
#include "services/imports/import_html.hpp"
#include "services/index/fts.hpp"

namespace zoral::services::imports {
namespace {

using database::Connection;
using models::integrations::AppleNoteImport;
using models::integrations::ImportResponse;

// The note row, the history rows and the already-imported lookup share this value; notes stored
// under another value would no longer be found by that lookup, so a repeat import would store them
// again.
constexpr const char* kAppleNotesSource = "apple_notes";

auto apple_notes_logger() { return log::get("zoral.services.imports.apple_notes"); }

// Runs inside the savepoint of `batches.item`, so a throw from any step takes back the note's
// earlier writes, and the caller's handler turns it into a failed result.
std::string store_note(Connection& connection, const AppleNoteImport& note, const std::optional<std::string>& folder_id) {
  check_imported_size(note.body, "Note");
  // Only the note row gets the "Untitled" fallback; the history row below keeps the name as it
  // came, even when empty.
  ImportedNote row{sanitize_import_html(note.body, note.name),
                   note.name.empty() ? "Untitled" : note.name,
                   note_times(note.creation_date, note.modification_date),
                   "work",
                   kAppleNotesSource,
                   note.id,
                   std::nullopt,
                   folder_id};
  const std::string note_id = insert_imported_note(connection, row);
  write_import_history(connection, {kAppleNotesSource, note.id, note_id, note.name, note.folder, "success", std::nullopt});
  // The index sync is handed just the note id, so the row has to be inserted first.
  index::sync_fts_in_change(connection, index::sync_note_fts, note_id);
  return note_id;
}

}  // namespace

ImportResponse import_apple_notes(Connection& connection, const models::integrations::ImportRequest& request,
                                  const ProgressSink& progress) {
  ImportResponse response;
  // Returning here keeps an empty request from creating the folder.
  if (request.notes.empty()) return response;
  std::optional<std::string> folder_id;
  // When no folder is asked for, `folder_id` stays empty and the notes are stored without one.
  if (request.create_folder) folder_id = content::get_or_create_folder_by_name(connection, "Apple Notes", std::string(models::content_types::note.name)).folder.base.id;
  std::vector<std::string> ids;
  ids.reserve(request.notes.size());
  for (const auto& note : request.notes) ids.push_back(note.id);
  const auto imported_ids = check_imported_notes(connection, kAppleNotesSource, ids);
  const std::set<std::string> already_imported(imported_ids.begin(), imported_ids.end());

  ImportBatches batches(connection, response, progress);
  for (const auto& note : request.notes) {
    if (already_imported.contains(note.id)) {
      // A skipped note opens no savepoint and writes no history row; it only shows in the
      // response.
      count_skipped(response, note.id, note.name);
    } else {
      try {
        count_imported(response, note.id, batches.item([&] { return store_note(connection, note, folder_id); }),
                       note.name);
      } catch (const std::exception& error) {
        // One note's failure ends here and the loop goes on. The error row is recorded outside the
        // note's own savepoint, so it is not undone together with the note.
        apple_notes_logger()->error("Failed to import note '{}': {}", note.name, error.what());
        record_failed_item(connection, batches, response,
                           {kAppleNotesSource, note.id, std::nullopt, note.name, note.folder, "error", error.what()});
      }
    }
    // Reached for imported, skipped and failed notes alike, so the batches advance by notes
    // handled and not by notes stored.
    batches.item_done();
  }
  complete_import(batches, response, "Apple Notes");
  return response;
}

}  // namespace zoral::services::imports
