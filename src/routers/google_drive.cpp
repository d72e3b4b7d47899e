// Routes under /api/google-drive. The access token travels in the query and goes to Google only;
// the request log redacts it. Listing failures answer 500 with the Drive client's text, which
// names the endpoint and Google's answer, never an address.
#include "routers/google_drive.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "integrations/google/drive.hpp"
#include "log/log.hpp"
#include "routers/imports.hpp"
#include "routers/route_doc.hpp"
#include "services/imports/google_docs.hpp"
#include "services/imports/import_tasks.hpp"
#include "utils/ids.hpp"

namespace zoral::routers {
namespace {

namespace drive = integrations::google;
namespace imports = services::imports;
using models::integrations::ImportResponse;

// Serves the Drive picker and the two Google Docs imports. Handlers read the token and other query
// parameters first, outside the code that turns exceptions into 500s, so bad input keeps its own
// error; the import that brings its own content needs no token. The two listings go through
// listing(), which sets a rejected token apart from other failures. Both imports validate the
// duplicate action, then either submit a task and reply with its id, or, with no task service,
// open a connection and import before replying.
auto google_drive_logger() { return log::get("zoral.routers.google_drive"); }

std::string access_token(const http::Request& request) { return http::query_required(request, "access_token"); }

std::string duplicate_action(const http::Request& request) {
  // An absent parameter becomes "skip" and goes through the same check as a given one. A value
  // such as "replace" is refused with the location ["query", "duplicate_action"], so the client
  // can tell which parameter was wrong.
  auto action = request.query_value("duplicate_action").value_or("skip");
  if (!imports::is_duplicate_action(action))
    throw http::ValidationError(http::Json::array({"query", "duplicate_action"}),
                                "Input should be 'skip', 'update' or 'create_new'", "literal_error");
  return action;
}

// A listing's reply; a token Google rejects answers 401 with Google's reason.
template <class List>
http::Response listing(const char* what, List list) {
  // The rejected token is translated inside the wrapped call because answering_failures lets an
  // HttpError through unchanged, so the 401 survives. Other standard exceptions from the client or
  // from to_json() are logged with the given prefix and become a 500.
  return answering_failures(*google_drive_logger(), what, [&] {
    try {
      return http::Response::json_ordered(list().to_json());
    } catch (const drive::DriveTokenRejected& error) {
      throw http::HttpError(401, error.what());
    }
  });
}

http::Response check_access(http::Request& request) {
  // Read before the try: inside it, a missing token would be caught and reported as a failed check
  // instead of as bad input.
  const auto token = access_token(request);
  try {
    return http::Response::json_ordered(drive::check_drive_access(token).to_json());
  } catch (const std::exception& error) {
    // The cause goes to the log only. The client gets an ordinary reply with has_access false, no
    // scopes and the reason "error", so it can handle a failed check like a refused one.
    google_drive_logger()->error("Failed to check drive access: {}", error.what());
    return http::Response::json_ordered(models::integrations::DriveAccess{false, {}, "error"}.to_json());
  }
}

http::Response documents(http::Request& request) {
  const auto token = access_token(request);
  auto folder_id = request.query_value("folder_id");
  // "recent" is a name this route gives a meaning to, not a Drive folder id. Resetting it makes
  // the request the same as one without folder_id; an absent value compares unequal to "recent"
  // and stays absent.
  if (folder_id == "recent") folder_id.reset();
  // Absent gives 20, and the accepted range of 1 to 100 means the cast to int cannot lose
  // anything.
  const auto page_size = static_cast<int>(http::query_int(request, "page_size", 20, 1, 100));
  // Capturing by reference works because listing runs the lambda before it returns, while these
  // locals still exist.
  return listing("Failed to list documents: ", [&] {
    return drive::list_documents(token, request.query_value("query"), folder_id, request.query_value("page_token"),
                                 page_size);
  });
}

http::Response folders(http::Request& request) {
  const auto token = access_token(request);
  const auto parent_id = request.query_value("parent_id").value_or("root");
  return listing("Failed to list folders: ", [&] { return drive::list_folders(token, parent_id); });
}

http::Response google_drive_check_imported(http::Request& request) {
  access_token(request);  // required, though the test needs no Google call
  const auto ids = split_ids(http::query_required(request, "document_ids"));
  return answering_failures(*google_drive_logger(), "Failed to check imported documents: ", [&] {
    std::vector<std::string> imported;
    // A text such as "," passes the required test but splits into no ids; then no connection is
    // opened and the reply is an empty list. Otherwise the temporary connection lives to the end
    // of this statement, long enough for the call.
    if (!ids.empty()) imported = imports::check_imported_notes(*database::get_connection(), "google_docs", ids);
    return http::Response::json_ordered(models::integrations::check_imported_json(imported));
  });
}

http::Response import_by_id(http::Request& request) {
  const auto token = access_token(request);
  // The ids come from a repeated parameter, unlike the comma-separated one of check-imported:
  // document_ids=a&document_ids=b gives two ids, while document_ids=a,b is one id "a,b".
  auto ids = request.query_values("document_ids");
  if (ids.empty()) http::query_required(request, "document_ids");  // answers the missing parameter
  // Checked before anything is submitted, so a wrong action is refused at once instead of failing
  // in a task the client was told is accepted.
  const auto action = duplicate_action(request);
  if (auto service = imports::get_import_task_service()) {
    // The id is made here and handed to the service, so the reply can name the task without
    // waiting for its result.
    const auto task_id = utils::new_uuid();
    // The ids are moved away, which is harmless to the synchronous path below because this branch
    // returns.
    service->submit_google_docs(task_id, token, std::move(ids), action);
    return accepted(task_id);
  }
  google_drive_logger()->warn("[GoogleDrive] Task service not available, running synchronously");
  return answering_failures(*google_drive_logger(), "Google Docs import failed: ", [&] {
    // Opened inside the wrapped call, so a failure to connect is logged and answered like a failed
    // import.
    auto connection = database::get_connection();
    return http::Response::json_ordered(imports::import_google_docs_by_id(*connection, token, ids, action).to_json());
  });
}

http::Response import_with_content(http::Request& request) {
  // Comes before the body is parsed, so a wrong action is refused without the cost of reading a
  // large JSON text.
  const auto action = duplicate_action(request);
  auto body = request.json_body();
  // Swapping with a temporary gives the buffer up at the end of the statement, where clear() would
  // usually keep its capacity. After this line request.body is empty, so the body cannot be parsed
  // again.
  std::string().swap(request.body);  // the parsed documents are all that is kept of a large body
  auto parsed = models::integrations::ImportWithContentRequest::parse(std::move(body));
  // An empty list is answered with a default ImportResponse, before the service is asked for, so
  // no task is created for nothing.
  if (parsed.documents.empty()) return http::Response::json_ordered(ImportResponse{}.to_json());
  // Converted ahead of the branch because the task and the synchronous import both take the
  // converted form.
  auto documents = imports::documents_with_content(std::move(parsed.documents));
  if (auto service = imports::get_import_task_service()) {
    const auto task_id = utils::new_uuid();
    service->submit_google_docs_with_content(task_id, std::move(documents), action);
    return accepted(task_id);
  }
  google_drive_logger()->warn("[GoogleDrive] Task service not available, running synchronously");
  return answering_failures(*google_drive_logger(), "Google Docs import failed: ", [&] {
    auto connection = database::get_connection();
    return http::Response::json_ordered(imports::import_google_docs(*connection, documents, action).to_json());
  });
}

}  // namespace

void add_google_drive_routes(http::Router& router) {
  // The last value marks the parameter as required in the documentation; the duplicates entry
  // leaves it out because that parameter has a default.
  const http::QueryParam token = {"access_token", "string", "a Google access token, sent to Google only", true};
  const http::QueryParam duplicates = {"duplicate_action", "string", "\"skip\" (default), \"update\" or \"create_new\""};
  router.get("/api/google-drive/check-access", check_access,
             {.query = {token},
              .reply_text = "{\"has_access\", \"scopes\", \"reason\"}; a failed check answers has_access false",
              .errors = {422}});
  router.get("/api/google-drive/documents", documents,
             {.query = {token,
                        {"folder_id", "string", "a Drive folder; absent or \"recent\": the recent documents"},
                        {"query", "string", "words the names contain"},
                        {"page_token"},
                        {"page_size", "integer", "1 to 100, default 20"}},
              .reply_text = "{\"documents\": [{\"id\", \"name\", \"mime_type\", \"created_time\", "
                            "\"modified_time\", \"web_view_link\", \"shared\"}], \"next_page_token\"}",
              .errors = {401, 422, 500}});
  router.get("/api/google-drive/folders", folders,
             {.query = {token, {"parent_id", "string", "default \"root\""}},
              .reply_text = "{\"virtual_folders\", \"folders\"}, each a list of {\"id\", \"name\"}",
              .errors = {401, 422, 500}});
  router.get("/api/google-drive/check-imported", google_drive_check_imported,
             {.query = {token, {"document_ids", "string", "comma-separated", true}},
              .reply_text = "{\"imported_ids\"}: those imported before",
              .errors = {422, 500}});
  router.post("/api/google-drive/import", import_by_id,
              {.query = {token, {"document_ids", "string", "one document id; repeated for more", true}, duplicates},
               .reply_text = kImportReply,
               .errors = {422, 500}});
  // Uses add instead of post to pass a body limit of its own, since this request carries the
  // documents' content. The import by id sends only a query and needs no such limit.
  router.add("POST", "/api/google-drive/import-with-content", import_with_content, kMaxImportBodyBytes,
             {.query = {duplicates},
              .body_text = "{\"documents\" (required): [{\"id\", \"name\", \"mimeType\", \"createdTime\", "
                           "\"modifiedTime\", \"htmlContent\"}, each a required text]}",
              .reply_text = kImportReply,
              .errors = {500}});
}

}  // namespace zoral::routers
