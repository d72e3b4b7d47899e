// The Google Docs import: the fetch through the Drive client, then the folder, the imported and
// the deleted notes of the ids once, and each document as one savepoint.
#include "services/imports/google_docs.hpp"

#include <map>
#include <set>

#include "integrations/google/drive.hpp"
#include "log/log.hpp"
#include "models/content_types.hpp"
#include "services/content/folders.hpp"
#include "services/imports/import_html.hpp"
#include "services/index/fts.hpp"

namespace zoral::services::imports {
namespace {

using database::Connection;
using models::integrations::GoogleDocImport;
using models::integrations::ImportResponse;

// Note rows, history rows and the lookups for live and deleted notes share this value; a document
// is recognised by source and id together.
constexpr const char* kGoogleDocsSource = "google_docs";

auto google_docs_logger() { return log::get("zoral.services.imports.google_docs"); }

// Source id -> note id of the deleted notes of these ids; the last row read wins.
std::map<std::string, std::string> deleted_notes(Connection& connection, const std::vector<std::string>& ids) {
  std::map<std::string, std::string> deleted;
  // The query asks for deleted rows only, so an id that has just a live note gets no entry here.
  for_each_note_of_sources(connection, "SELECT id, source_id FROM notes", " AND is_deleted = 1", kGoogleDocsSource, ids,
                           [&deleted](const database::Row& row) {
                             deleted[row["source_id"].as_text()] = row["id"].as_text();
                           });
  return deleted;
}

// Looks up the note to update, since the already-imported set holds document ids and no note ids.
// "create_new" can leave several live notes for one document; LIMIT 1 without an ORDER BY then
// promises no particular one.
std::optional<std::string> live_note(Connection& connection, const std::string& source_id) {
  const auto row = connection.query_one(
      "SELECT id FROM notes WHERE source = ? AND source_id = ? AND is_deleted = 0 LIMIT 1", {kGoogleDocsSource, source_id});
  return row ? row->text("id") : std::nullopt;
}

std::string display_title(const std::string& name) { return name.empty() ? "Untitled" : name; }

// Rewrites text, title and update time only: date, timestamp, folder and link stay as they were,
// so a note the user has moved keeps its folder. The creation time passed on is empty because just
// `updated_at` is used.
void update_note(Connection& connection, const std::string& note_id, const GoogleDocImport& document,
                 const std::string& content) {
  connection.execute("UPDATE notes SET text = ?, title = ?, updated_at = ? WHERE id = ?",
                     {content, imported_title(document.name), note_times("", document.modified_time).updated_at,
                      note_id});
}

// Reuses the deleted row instead of inserting a second one, so the note keeps its id. Unlike
// `update_note` it also resets dates, link and folder, as a fresh import would, and clears both
// deletion marks.
void revive_note(Connection& connection, const std::string& note_id, const GoogleDocImport& document,
                 const std::string& content, const std::optional<std::string>& folder_id) {
  const auto times = note_times(document.created_time, document.modified_time);
  connection.execute(
      "UPDATE notes SET text = ?, title = ?, date = ?, timestamp = ?, source_url = ?, folder_id = ?, updated_at = ?,"
      " is_deleted = 0, deleted_at = NULL WHERE id = ?",
      {content, imported_title(display_title(document.name)), times.date, times.timestamp, document.web_view_link,
       folder_id, times.updated_at, note_id});
  google_docs_logger()->info("Revived previously deleted Google Doc '{}' (note_id={})", document.name, note_id);
}

// What one document's import needs besides the document.
struct DocsImportContext {
  // This and `action` are references, so the context must not outlive the arguments of
  // `import_google_docs`.
  Connection& connection;
  const std::string& action;
  std::optional<std::string> folder_id;
  // Filled once before the loop and not extended by it, so an id first imported in this run does
  // not count as already imported when it comes again.
  std::set<std::string> already_imported;
  // Shrinks during the run: the loop erases an id once its document has gone through.
  std::map<std::string, std::string> deleted;
};

// The note the document became, or nothing when it is skipped.
std::optional<std::string> import_document(DocsImportContext& context, const GoogleDocImport& document) {
  Connection& connection = context.connection;
  // "skip" and "update" matter only for documents in this set. "create_new" passes through to the
  // code below, as does "update" when no live note is found any more. For example, a document with
  // one live and one deleted note under "create_new" gets the deleted one revived next to the live
  // one.
  if (context.already_imported.contains(document.id)) {
    if (context.action == "skip") return std::nullopt;
    if (context.action == "update") {
      if (auto note_id = live_note(connection, document.id)) {
        // Checked here as well because this branch returns before the check below; in both places
        // the size is taken before sanitising.
        check_imported_size(document.content, "Document");
        update_note(connection, *note_id, document, sanitize_import_html(document.content, document.name));
        index::sync_fts_in_change(connection, index::sync_note_fts, *note_id);
        // An update returns before the history write, so it adds no history row, yet the caller
        // counts it as imported because a note id comes back.
        return note_id;
      }
    }
  }
  check_imported_size(document.content, "Document");
  const std::string content = sanitize_import_html(document.content, document.name);
  std::string note_id;
  if (const auto deleted = context.deleted.find(document.id); deleted != context.deleted.end()) {
    note_id = deleted->second;
    revive_note(connection, note_id, document, content, context.folder_id);
  } else {
    note_id = insert_imported_note(connection, {content, display_title(document.name),
                                                note_times(document.created_time, document.modified_time),
                                                std::nullopt, kGoogleDocsSource, document.id, document.web_view_link,
                                                context.folder_id});
  }
  write_import_history(connection, {kGoogleDocsSource, document.id, note_id, document.name, std::nullopt, "success", std::nullopt});
  // Needed for revived notes too, since their text and title have just been replaced.
  index::sync_fts_in_change(connection, index::sync_note_fts, note_id);
  return note_id;
}

std::vector<std::string> document_ids(const std::vector<GoogleDocImport>& documents) {
  std::vector<std::string> ids;
  ids.reserve(documents.size());
  for (const auto& document : documents) ids.push_back(document.id);
  return ids;
}

}  // namespace

// `import_google_docs` does not test the action itself, and `import_document` compares only with
// "skip" and "update", so any other string acts there like "create_new".
bool is_duplicate_action(const std::string& action) {
  return action == "skip" || action == "update" || action == "create_new";
}

// Takes no connection, so the network calls finish before the import writes anything. Each id ends
// in exactly one of the two lists: with A, B and C where the export of B throws, `documents` holds
// A and C and `failures` holds B.
FetchedDocuments fetch_documents_for_import(const std::string& access_token, const std::vector<std::string>& ids) {
  FetchedDocuments fetched;
  for (const auto& id : ids) {
    try {
      const auto metadata = integrations::google::get_document_metadata(access_token, id);
      const auto html = integrations::google::export_document_html(access_token, id);
      // Added only after both calls have succeeded, so no document arrives with metadata but
      // without content. The HTML is sanitised here without the title; `import_document` does it
      // again with the name.
      fetched.documents.push_back({id, metadata.name, sanitize_import_html(html), metadata.created_time,
                                   metadata.modified_time, metadata.web_view_link});
    } catch (const std::exception& error) {
      google_docs_logger()->warn("Failed to fetch document {}: {}", id, error.what());
      fetched.failures.push_back({id, "error", std::nullopt, std::nullopt, error.what()});
    }
  }
  return fetched;
}

ImportResponse import_google_docs(Connection& connection, const std::vector<GoogleDocImport>& documents,
                                  const std::string& duplicate_action, const ProgressSink& progress) {
  ImportResponse response;
  // Also taken when every fetch of an import by id failed: no folder is created and `progress` is
  // not called.
  if (documents.empty()) return response;
  const auto ids = document_ids(documents);
  const auto imported_ids = check_imported_notes(connection, kGoogleDocsSource, ids);
  DocsImportContext context{connection,
                        duplicate_action,
                        content::get_or_create_folder_by_name(connection, "Google Docs", std::string(models::content_types::note.name)).folder.base.id,
                        {imported_ids.begin(), imported_ids.end()},
                        deleted_notes(connection, ids)};

  ImportBatches batches(connection, response, progress);
  for (const auto& document : documents) {
    try {
      // An empty result means skipped, a note id means created, revived or updated, and a throw
      // means failed.
      const auto note_id = batches.item([&] { return import_document(context, document); });
      if (note_id) {
        // Done after the item has succeeded and not inside `import_document`, so a failed revival
        // keeps its entry and a later repeat of the id can still revive the note.
        context.deleted.erase(document.id);  // revived once; a repeat of the id is a new note
        count_imported(response, document.id, *note_id, document.name);
      } else {
        count_skipped(response, document.id, document.name);
      }
    } catch (const std::exception& error) {
      google_docs_logger()->error("Failed to import Google Doc '{}': {}", document.name, error.what());
      record_failed_item(connection, batches, response,
                         {kGoogleDocsSource, document.id, std::nullopt, document.name, std::nullopt, "error", error.what()});
    }
    batches.item_done();
  }
  complete_import(batches, response, "Google Docs");
  return response;
}

ImportResponse import_google_docs_by_id(Connection& connection, const std::string& access_token,
                                        const std::vector<std::string>& ids, const std::string& duplicate_action,
                                        const ProgressSink& progress) {
  const auto fetched = fetch_documents_for_import(access_token, ids);
  const auto failures = static_cast<std::int64_t>(fetched.failures.size());
  // Stays empty when the caller gave no sink; wrapping regardless would pass on a sink that looks
  // set but has nothing to call.
  ProgressSink counted;
  if (progress) {
    // The import knows nothing of the failed fetches, so they are added to each report. With 2
    // failed fetches, counts of 5 imported, 1 skipped and 1 failed reach the caller as 5, 1 and 3.
    counted = [&progress, failures](Connection& batch_connection, const ImportCounts& counts) {
      progress(batch_connection, {counts.imported, counts.skipped, counts.failed + failures});
    };
  }
  auto response = import_google_docs(connection, fetched.documents, duplicate_action, counted);
  // Added once, after the import, as the wrapper changed only the reported counts. Fetch failures
  // come last in the results, out of request order, and get no history row.
  response.failed += failures;
  response.results.insert(response.results.end(), fetched.failures.begin(), fetched.failures.end());
  return response;
}

// Takes the documents by value so that their strings, the HTML above all, can be moved instead of
// copied.
std::vector<GoogleDocImport> documents_with_content(std::vector<models::integrations::DocumentWithContent> documents) {
  std::vector<GoogleDocImport> imports;
  imports.reserve(documents.size());
  for (auto& document : documents) {
    // Built before the push below, which moves `document.id` away.
    std::string link = integrations::google::document_edit_url(document.id);
    imports.push_back({std::move(document.id), std::move(document.name), std::move(document.html_content),
                       std::move(document.created_time), std::move(document.modified_time), std::move(link)});
  }
  return imports;
}

}  // namespace zoral::services::imports
