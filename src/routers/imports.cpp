// Routes under /api/import: the body is parsed into its records, then handed to the import task
// service, or imported inside the request before the service exists.
#include "routers/imports.hpp"

#include "database/connection.hpp"
#include "log/log.hpp"
#include "models/integrations/imports.hpp"
#include "routers/route_doc.hpp"
#include "services/imports/apple_notes.hpp"
#include "services/imports/import_tasks.hpp"
#include "utils/ids.hpp"
#include "utils/text.hpp"

namespace zoral::routers {
namespace {

using models::integrations::ImportRequest;

// Handles the Apple Notes import and the already-imported test, and defines helpers the Drive and
// Granola handlers also call. split_ids turns a comma-separated parameter into ids, accepted
// builds the reply for a submitted task, and answering_failures is the common border between
// service exceptions and HTTP errors. The notes import submits a task when the service exists and
// otherwise replies with the result of the finished import.
auto imports_logger() { return log::get("zoral.routers.imports"); }

http::Response import_apple_notes(http::Request& request) {
  auto body = request.json_body();
  // The swap gives up the raw text's buffer before the records are built, which lowers the peak
  // memory of a large import. Nothing after this line may read request.body.
  std::string().swap(request.body);  // the parsed notes are all that is kept of a large body
  auto parsed = ImportRequest::parse(std::move(body));
  if (auto service = services::imports::get_import_task_service()) {
    const auto task_id = utils::new_uuid();
    // Moves the notes out of parsed; the synchronous path below still needs them, but it is
    // reached only when this branch was not taken.
    service->submit_apple_notes(task_id, std::move(parsed.notes), parsed.create_folder);
    return accepted(task_id);
  }
  imports_logger()->warn("[ImportNotes] Task service not available, running synchronously");
  auto connection = database::get_connection();
  return http::Response::json_ordered(services::imports::import_apple_notes(*connection, parsed).to_json());
}

http::Response imports_check_imported(http::Request& request) {
  const auto parsed = models::integrations::CheckImportedRequest::parse(request.json_body());
  auto connection = database::get_connection();
  return http::Response::json_ordered(models::integrations::check_imported_json(
      services::imports::check_imported_notes(*connection, parsed.source, parsed.source_ids)));
}

}  // namespace

std::vector<std::string> split_ids(const std::string& joined) {
  std::vector<std::string> ids;
  // The bound is <= because start may equal the size after a trailing comma; substr accepts that
  // position and gives an empty piece. For "a, b,," start runs 0, 2, 5, 6 and then 7, which ends
  // the loop, and the result is "a" and "b".
  for (std::size_t start = 0; start <= joined.size();) {
    // With no comma left, find returns npos, the largest size, and min turns it into the end of
    // the text. The last piece then stops there, and start becomes size + 1.
    const std::size_t comma = std::min(joined.find(',', start), joined.size());
    if (auto id = utils::trim(std::string_view(joined).substr(start, comma - start)); !id.empty())
      ids.push_back(std::move(id));
    start = comma + 1;
  }
  return ids;
}

http::Response accepted(const std::string& task_id) {
  return http::Response::json_ordered({{"task_id", task_id}, {"status", "accepted"}});
}

http::Response answering_failures(spdlog::logger& log, const char* what, const std::function<http::Response()>& call) {
  try {
    return call();
  } catch (const http::HttpError&) {
    // This clause has to stay ahead of the general one: a 401 or 404 thrown inside the call keeps
    // its status instead of being logged and turned into a 500.
    throw;
  } catch (const std::exception& error) {
    // The prefix must bring its own separator, as in "Granola import failed: ", because none is
    // added here. It appears in the log only; the reply carries the bare error text.
    log.error("{}{}", what, error.what());
    throw http::HttpError(500, error.what());
  }
}

void add_import_routes(http::Router& router) {
  // Registered through add to set the larger import body limit, as whole notes travel in the
  // request.
  router.add("POST", "/api/import/apple-notes", import_apple_notes, kMaxImportBodyBytes,
             {.body_text = "{\"notes\" (required): [{\"id\", \"name\", \"body\", \"creation_date\", "
                           "\"modification_date\", \"folder\"}, each a required text], \"create_folder\": boolean "
                           "(default true)}",
              .reply_text = kImportReply});
  router.post("/api/import/check-imported", imports_check_imported,
              {.body = body_of<models::integrations::CheckImportedRequest>,
               .reply_text = "{\"imported_ids\"}: those imported before"});
}

}  // namespace zoral::routers
