// Drive calls over the Google HTTP helpers: queries built from fixed conditions with escaped
// literals, replies read field by field, every failure turned into a DriveError that names the
// endpoint and what Google said.
#include "integrations/google/drive.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "integrations/google/google_http.hpp"
#include "http/url.hpp"
#include "runtime/thread_annotations.hpp"
#include "utils/outside_json.hpp"

namespace zoral::integrations::google {
namespace {

using models::integrations::DriveAccess;
using models::integrations::DriveFolder;
using models::integrations::GoogleDriveDocument;
using nlohmann::json;

// Lists, describes and exports Drive documents and checks what an access token may do. Each Drive
// request builds its URL from the current configuration, passes one check of transport and status,
// and, unless it is an export, has its JSON body checked before fields are read. The token check
// goes to another endpoint and treats a refused token as an answer instead of an error. The
// configuration is the only state that changes: a process-wide override behind a mutex, with the
// environment as fallback.
constexpr std::chrono::milliseconds kDriveTimeout{5000};
constexpr std::chrono::milliseconds kExportTimeout{30000};
constexpr const char* kDocumentFields = "id, name, mimeType, createdTime, modifiedTime, webViewLink, shared";
constexpr const char* kDocumentMimeType = "application/vnd.google-apps.document";
constexpr int kMaxPageSize = 100;
constexpr int kFolderPageSize = 50;

runtime::Mutex drive_config_mutex;
std::optional<DriveConfig> drive_config_override ZORAL_GUARDED_BY(drive_config_mutex);

DriveError failure(std::string_view endpoint, const std::string& why) {
  return DriveError("Drive " + std::string(endpoint) + " failed: " + why);
}

// The reply of a call that must succeed; `send` makes the call.
template <class Send>
http::ClientResponse checked_reply(std::string_view endpoint, Send&& send) {
  http::ClientResponse reply;
  try {
    reply = send();
  } catch (const http::TransportError& error) {
    // An oversized body gets its own wording with the limit in whole megabytes; the other
    // transport failures use the shared text.
    if (error.kind() == http::TransportError::Kind::kTooLarge)
      throw failure(endpoint, "the document is larger than " + std::to_string(kMaxExportBytes / (1024 * 1024)) + " MB");
    throw failure(endpoint, transport_error_text(error));
  }
  // This test must come before the range check below, which would otherwise report a 401 as a
  // general failure. The separate type lets callers tell a rejected token from other errors.
  if (reply.status == 401) throw DriveTokenRejected(failure(endpoint, google_reply_error(reply)).what());
  if (reply.status < 200 || reply.status >= 300) throw failure(endpoint, google_reply_error(reply));
  return reply;
}

json json_reply(std::string_view endpoint, const http::ClientResponse& reply) {
  json parsed;
  try {
    parsed = utils::parse_outside_json<json>(reply.body);
  } catch (const utils::JsonTooDeep& error) {
    throw failure(endpoint, error.what());
  }
  if (!parsed.is_object()) throw failure(endpoint, "the reply is not a JSON object");
  return parsed;
}

json get_drive_json(std::string_view endpoint, const std::string& url, const std::string& access_token) {
  // The lambda may capture by reference because checked_reply calls it before returning.
  return json_reply(endpoint,
                    checked_reply(endpoint, [&] { return get_with_token(url, access_token, kDriveTimeout); }));
}

std::string text_or_empty(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

GoogleDriveDocument document_of(std::string_view endpoint, const json& file) {
  // These three members are required, and the order of the tests matters: `[]` on a const object
  // needs the key to exist, so contains comes first. The other members fall back to empty text.
  for (const char* key : {"id", "name", "mimeType"})
    if (!file.is_object() || !file.contains(key) || !file[key].is_string())
      throw failure(endpoint, std::string("a file without ") + key);
  const auto shared = file.find("shared");
  // A missing or non-boolean "shared" counts as false; the type is tested first because get<bool>
  // throws on another type.
  return {text_or_empty(file, "id"),           text_or_empty(file, "name"),          text_or_empty(file, "mimeType"),
          text_or_empty(file, "createdTime"),  text_or_empty(file, "modifiedTime"), text_or_empty(file, "webViewLink"),
          shared != file.end() && shared->is_boolean() && shared->get<bool>()};
}

// The result refers into `reply`, which must outlive its use. A reply without "files" gives the
// static empty list, but a "files" of another type is an error.
const json& files_of(std::string_view endpoint, const json& reply) {
  static const json none = json::array();
  const auto files = reply.find("files");
  if (files == reply.end()) return none;
  if (!files->is_array()) throw failure(endpoint, "files is not a list");
  return *files;
}

std::string query_literal(std::string_view text) { return "'" + drive_query_escape(text) + "'"; }

std::string folder_condition(const std::string& folder_id) {
  // These two ids name search conditions, not folders, so they must not become parents. Other ids
  // do: "abc" gives 'abc' in parents.
  if (folder_id == "sharedWithMe") return "sharedWithMe=true";
  if (folder_id == "starred") return "starred=true";
  return query_literal(folder_id) + " in parents";  // "root" included: 'root' in parents
}

std::string documents_query(const std::optional<std::string>& search, const std::optional<std::string>& folder_id) {
  std::string query = std::string("mimeType='") + kDocumentMimeType + "' and trashed=false";
  // Empty text counts as no filter, for the search as for the folder, so a blank search box still
  // lists all documents.
  if (search && !search->empty()) query += " and fullText contains " + query_literal(*search);
  if (folder_id && !folder_id->empty()) query += " and " + folder_condition(*folder_id);
  return query;
}

std::string files_url(const FormFields& params) { return drive_config().api_uri + "/files?" + form_encode(params); }

// One path segment: a dot segment would move the request to another endpoint.
std::string drive_path_segment(const std::string& text) {
  std::string encoded = http::percent_encode(text);
  // Percent-encoding leaves dots alone, so ".." would come through unchanged; it is rewritten as
  // "%2E%2E". A mixed id such as "a.b" keeps its dot, and an empty one stays empty.
  if (std::all_of(encoded.begin(), encoded.end(), [](char c) { return c == '.'; })) {
    std::string dots;
    for (std::size_t i = 0; i < encoded.size(); ++i) dots += "%2E";
    return dots;
  }
  return encoded;
}

std::string file_url(const std::string& document_id) { return drive_config().api_uri + "/files/" + drive_path_segment(document_id); }

}  // namespace

// The configuration is returned by value, so callers hold no reference to the override once the
// lock is gone. Since the URL builders ask again for each request, a replaced override applies
// from the next one.
DriveConfig drive_config() {
  runtime::MutexLock lock(drive_config_mutex);
  if (drive_config_override) return *drive_config_override;
  const auto& env = config::env();
  return {env.GOOGLE_TOKENINFO_URI, env.GOOGLE_DRIVE_API_URI, env.GOOGLE_DOCS_URI};
}

void set_drive_config(std::optional<DriveConfig> config) {
  runtime::MutexLock lock(drive_config_mutex);
  drive_config_override = std::move(config);
}

std::string drive_query_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // The backslash needs escaping as much as the quote: text ending in a bare one would escape
    // the closing quote that query_literal adds. "it's" becomes "it\'s".
    if (c == '\\' || c == '\'') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string document_edit_url(const std::string& document_id) {
  return drive_config().docs_uri + "/document/d/" + drive_path_segment(document_id) + "/edit";
}

DriveAccess check_drive_access(const std::string& access_token) {
  // This URL contains the access token, so it must stay out of error texts and logs; the failures
  // below name only "tokeninfo".
  const std::string url = drive_config().tokeninfo_uri + "?" + form_encode({{"access_token", access_token}});
  http::ClientResponse reply;
  try {
    reply = get_json(url, kDriveTimeout);
  } catch (const http::TransportError& error) {
    throw failure("tokeninfo", transport_error_text(error));
  }
  // A status other than 200 is returned as no access, not thrown. Exceptions are left for
  // transport failures and for a 200 whose body cannot be used.
  if (reply.status != 200) return {false, {}, "invalid_token"};
  const auto info = json_reply("tokeninfo", reply);
  DriveAccess access;
  const std::string scope = text_or_empty(info, "scope");
  // Scopes arrive as one text separated by spaces. For "a b" the first pass stores "a" and moves
  // `start` to 2; the second finds no space, stores "b" and stops. An empty text yields one empty
  // entry, which the test below does not match.
  for (std::size_t start = 0;;) {
    const std::size_t space = scope.find(' ', start);
    access.scopes.push_back(scope.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    start = space + 1;
  }
  // A substring test, so narrower grants such as "drive.readonly" or "drive.file" count as access
  // too.
  access.has_access = std::any_of(access.scopes.begin(), access.scopes.end(),
                                  [](const std::string& granted) { return granted.find("drive") != std::string::npos; });
  if (!access.has_access) access.reason = "missing_scope";
  return access;
}

models::integrations::GoogleDriveListResponse list_documents(const std::string& access_token,
                                                             const std::optional<std::string>& search,
                                                             const std::optional<std::string>& folder_id,
                                                             const std::optional<std::string>& page_token,
                                                             int page_size) {
  // A page size of 250 is sent as 100; smaller values go out as given. The "fields" mask must name
  // nextPageToken beside the files, or Google would leave it out and paging would end after the
  // first page.
  FormFields params = {{"q", documents_query(search, folder_id)},
                       {"pageSize", std::to_string(std::min(page_size, kMaxPageSize))},
                       {"orderBy", "modifiedTime desc"},
                       {"fields", std::string("nextPageToken, files(") + kDocumentFields + ")"}};
  if (page_token) params.emplace_back("pageToken", *page_token);
  const auto reply = get_drive_json("files.list", files_url(params), access_token);
  models::integrations::GoogleDriveListResponse listing;
  // One file without id, name or type makes document_of throw, which fails the whole listing.
  for (const auto& file : files_of("files.list", reply)) listing.documents.push_back(document_of("files.list", file));
  // An absent token reads as empty text and leaves next_page_token unset, which tells the caller
  // that this was the last page.
  if (const auto next = text_or_empty(reply, "nextPageToken"); !next.empty()) listing.next_page_token = next;
  return listing;
}

models::integrations::GoogleDriveFoldersResponse list_folders(const std::string& access_token,
                                                              const std::string& parent_id) {
  // One request for up to 50 direct subfolders, sorted by name. The parent is always quoted as an
  // id here, so "root" works, but the special conditions of folder_condition do not apply.
  const FormFields params = {
      {"q", "mimeType='application/vnd.google-apps.folder' and " + query_literal(parent_id) + " in parents and trashed=false"},
      {"pageSize", std::to_string(kFolderPageSize)},
      {"orderBy", "name"},
      {"fields", "files(id, name)"}};
  const auto reply = get_drive_json("files.list", files_url(params), access_token);
  models::integrations::GoogleDriveFoldersResponse listing;
  // These entries are fixed and do not come from Drive; they are returned whatever the parent. The
  // ids "sharedWithMe" and "starred" must keep the spelling that folder_condition compares with.
  listing.virtual_folders = {
      {"recent", "Recent"}, {"root", "My Drive"}, {"sharedWithMe", "Shared with me"}, {"starred", "Starred"}};
  // Folders are read more leniently than documents: a missing id or name becomes empty text and
  // does not throw.
  for (const auto& file : files_of("files.list", reply))
    listing.folders.push_back(DriveFolder{text_or_empty(file, "id"), text_or_empty(file, "name")});
  return listing;
}

GoogleDriveDocument get_document_metadata(const std::string& access_token, const std::string& document_id) {
  // The same field list as in the listing is requested, so document_of finds the members it
  // requires; dropping id, name or mimeType from it would make each call fail.
  const auto url = file_url(document_id) + "?" + form_encode({{"fields", kDocumentFields}});
  return document_of("files.get", get_drive_json("files.get", url, access_token));
}

std::string export_document_html(const std::string& access_token, const std::string& document_id) {
  const auto url = file_url(document_id) + "/export?" + form_encode({{"mimeType", "text/html"}});
  // The body is returned as received, with no JSON step, and the call gets 30 seconds where the
  // metadata calls get 5.
  return checked_reply("files.export", [&] { return get_with_token(url, access_token, kExportTimeout); }).body;
}

}  // namespace zoral::integrations::google
