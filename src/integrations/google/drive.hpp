// The Google Drive client of the Google Docs import: the token check, document and folder
// listings, a document's metadata and its HTML export, each with the caller's access token as
// bearer credential. The token reaches Google only: error texts name the endpoint and what
// Google said, never an address or its query.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "models/integrations/imports.hpp"

namespace zoral::integrations::google {

// A Drive call that failed: an error reply of Google, no reply at all, or an export too large.
class DriveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Google refused the access token (401); the message carries Google's reason.
class DriveTokenRejected : public DriveError {
 public:
  using DriveError::DriveError;
};

// Google's addresses for these calls; by default from the environment (config::env()).
struct DriveConfig {
  std::string tokeninfo_uri;  // the token-info endpoint itself
  std::string api_uri;        // the Drive API's base, to which "/files" is added
  std::string docs_uri;       // the Docs web host, for a document's editing address
};

DriveConfig drive_config();
// Tests: replaces the environment's values (nothing: back to them).
void set_drive_config(std::optional<DriveConfig> config);

// The HTTP client's response cap, which the export keeps.
inline constexpr std::size_t kMaxExportBytes = 10 * 1024 * 1024;

// Whether the token may read Drive: any granted scope containing "drive". A token Google does
// not accept answers "invalid_token"; a failure to ask throws DriveError.
models::integrations::DriveAccess check_drive_access(const std::string& access_token);

// Google Docs, newest modification first, narrowed by the search text and the folder
// ("sharedWithMe", "starred", "root" or a folder id; nothing for all). Throws DriveError.
models::integrations::GoogleDriveListResponse list_documents(const std::string& access_token,
                                                             const std::optional<std::string>& search,
                                                             const std::optional<std::string>& folder_id,
                                                             const std::optional<std::string>& page_token,
                                                             int page_size = 20);

// The four virtual folders, then the first 50 folders of `parent_id` by name. Throws DriveError.
models::integrations::GoogleDriveFoldersResponse list_folders(const std::string& access_token,
                                                              const std::string& parent_id = "root");

models::integrations::GoogleDriveDocument get_document_metadata(const std::string& access_token,
                                                                const std::string& document_id);

// The document's HTML as Drive exports it, unchanged. Throws DriveError, also for an export
// larger than kMaxExportBytes.
std::string export_document_html(const std::string& access_token, const std::string& document_id);

// Text as a Drive query literal's content: every backslash and single quote escaped.
std::string drive_query_escape(std::string_view text);

// The document's editing address on the Docs web host.
std::string document_edit_url(const std::string& document_id);

}  // namespace zoral::integrations::google
