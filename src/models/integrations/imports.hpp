// The records of the note imports: the Apple Notes and Google Docs request bodies, the import's
// reply, the already-imported test, the Drive listings and the import task rows.
// Pure conversions between request bodies, stored rows and JSON; no database access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/row.hpp"
#include "models/record_fields.hpp"

namespace zoral::models::integrations {

// One note as the desktop shell read it out of Apple Notes.
struct AppleNoteImport {
  std::string id, name, body, creation_date, modification_date, folder;
};

struct ImportRequest {
  std::vector<AppleNoteImport> notes;
  bool create_folder = true;

  // Takes the texts out of `body` instead of copying them: an import body can be hundreds of MB.
  static ImportRequest parse(nlohmann::json&& body);
};

struct ImportResultItem {
  std::string source_id;
  std::string status;  // "imported", "skipped" or "error"
  std::optional<std::string> note_id, title, error;

  nlohmann::ordered_json to_json() const;
};

struct ImportResponse {
  std::int64_t imported = 0, skipped = 0, failed = 0;
  std::vector<ImportResultItem> results;

  nlohmann::ordered_json to_json() const;
};

// "apple_notes", "google_docs", "granola" or "notion".
const TextRule& import_source_rule();

struct CheckImportedRequest {
  std::string source;  // "apple_notes", "google_docs", "granola" or "notion"
  std::vector<std::string> source_ids;

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("source", &CheckImportedRequest::source, import_source_rule());
    in.required("source_ids", &CheckImportedRequest::source_ids);
  }

  static CheckImportedRequest parse(const nlohmann::json& body);
};

nlohmann::ordered_json check_imported_json(const std::vector<std::string>& imported_ids);

struct GoogleDriveDocument {
  std::string id, name, mime_type, created_time, modified_time, web_view_link;
  bool shared = false;

  nlohmann::ordered_json to_json() const;
};

struct GoogleDriveListResponse {
  std::vector<GoogleDriveDocument> documents;
  std::optional<std::string> next_page_token;

  nlohmann::ordered_json to_json() const;
};

struct DriveFolder {
  std::string id, name;
};

struct GoogleDriveFoldersResponse {
  std::vector<DriveFolder> virtual_folders, folders;

  nlohmann::ordered_json to_json() const;
};

struct DriveAccess {
  bool has_access = false;
  std::vector<std::string> scopes;
  std::optional<std::string> reason;  // "invalid_token", "missing_scope", "error" or nothing

  nlohmann::ordered_json to_json() const;
};

// A Google Doc ready for the import: its metadata and its HTML.
struct GoogleDocImport {
  std::string id, name, content, created_time, modified_time, web_view_link;
};

// The body of the import-with-content route: documents the desktop shell fetched itself.
struct DocumentWithContent {
  std::string id, name, mime_type, created_time, modified_time, html_content;
};

struct ImportWithContentRequest {
  std::vector<DocumentWithContent> documents;

  static ImportWithContentRequest parse(nlohmann::json&& body);
};

// A row of import_tasks, every column.
struct ImportTask {
  std::string id, source, status;
  std::int64_t total_items = 0, imported_count = 0, skipped_count = 0, failed_count = 0;
  std::string error_message, created_at;
  std::optional<std::string> completed_at;

  static ImportTask from_row(const database::Row& row);
  nlohmann::ordered_json to_json() const;
};

}  // namespace zoral::models::integrations
