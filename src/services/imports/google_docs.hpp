// The Google Docs import: documents fetched from Drive by id, or sent with their HTML by the
// desktop shell, become notes in the folder "Google Docs"; already imported ones are skipped,
// updated or imported again, deleted ones revived. Touches notes, notes_fts, folders,
// import_history and, through the Drive client, Google.
#pragma once

#include <string>
#include <vector>

#include "database/connection.hpp"
#include "models/integrations/imports.hpp"
#include "services/imports/imported_notes.hpp"

namespace zoral::services::imports {

struct FetchedDocuments {
  std::vector<models::integrations::GoogleDocImport> documents;
  // The ids whose metadata or export failed, each as an "error" result with its reason.
  std::vector<models::integrations::ImportResultItem> failures;
};

// Each document's metadata and export, one after the other, in order; never throws.
FetchedDocuments fetch_documents_for_import(const std::string& access_token, const std::vector<std::string>& ids);

// "skip", "update" or "create_new".
bool is_duplicate_action(const std::string& action);

// Imports the documents, each all or nothing, and commits; `progress` sees the counts at every
// batch. A failure before the first document propagates.
models::integrations::ImportResponse import_google_docs(database::Connection& connection,
                                                        const std::vector<models::integrations::GoogleDocImport>& documents,
                                                        const std::string& duplicate_action = "skip",
                                                        const ProgressSink& progress = {});

// Fetches the documents, then imports those fetched; the ones it could not fetch count as
// failed items, so the counts add up to the ids asked, also in `progress`.
models::integrations::ImportResponse import_google_docs_by_id(database::Connection& connection,
                                                              const std::string& access_token,
                                                              const std::vector<std::string>& ids,
                                                              const std::string& duplicate_action = "skip",
                                                              const ProgressSink& progress = {});

// Documents the desktop shell sent, as the import takes them: their editing address as link.
std::vector<models::integrations::GoogleDocImport> documents_with_content(
    std::vector<models::integrations::DocumentWithContent> documents);

}  // namespace zoral::services::imports
