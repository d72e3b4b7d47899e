// Routes under /api/granola: parse, call the Granola access or the Granola import service, shape
// the reply. The import goes to the import task service, or runs in the request before start-up.
#include "routers/granola.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "integrations/granola/access.hpp"
#include "log/log.hpp"
#include "routers/imports.hpp"
#include "routers/route_doc.hpp"
#include "services/imports/granola.hpp"
#include "services/imports/import_tasks.hpp"
#include "utils/ids.hpp"

namespace zoral::routers {
namespace {

namespace granola = integrations::granola;
namespace imports = services::imports;
using models::integrations::GranolaImportRequest;
using models::integrations::GranolaImportResponse;

// Answers status, listing, import and attendee requests for Granola meetings. Parameters and
// bodies are parsed before the work begins, so bad input keeps its own error. The already-imported
// test, the synchronous import and the attendee handlers do their work inside answering_failures,
// which logs unexpected exceptions and answers 500, while the status route reports them in its
// reply. An import is handed to the task service when there is one and otherwise runs on a
// connection opened for the request.
auto granola_logger() { return log::get("zoral.routers.granola"); }

http::Response granola_status(http::Request&) {
  try {
    return http::Response::json_ordered(granola::check_granola_installed().to_json());
  } catch (const std::exception& error) {
    // Starts from a default record and fills in only the error, so a failed check has the same
    // fields as a successful one and the client needs no separate error path.
    models::integrations::GranolaStatusResponse failed;
    failed.error = error.what();
    return http::Response::json_ordered(failed.to_json());
  }
}

// An ISO 8601 bound of the listing, "Z" read as +00:00; a text that does not parse is refused as
// bad input.
std::optional<utils::DateTime> listing_bound(const http::Request& request, const char* name) {
  const auto text = request.query_value(name);
  // An absent bound is passed on as no bound. Only a text that is present and unreadable is an
  // error, so a mistyped since is refused instead of quietly widening the listing.
  if (!text) return std::nullopt;
  auto parsed = utils::parse_datetime(*text);
  if (!parsed)
    throw http::ValidationError(http::Json::array({"query", name}), "Input should be a valid datetime", "datetime_parsing");
  return parsed;
}

http::Response meetings(http::Request& request) {
  // Both bounds and the flag are read before the listing starts, so a bad until is refused before
  // any meetings are gathered.
  const auto since = listing_bound(request, "since");
  const auto until = listing_bound(request, "until");
  const bool include_ignored = http::query_bool(request, "include_ignored", false);
  return http::Response::json_ordered(
      models::integrations::meetings_json(granola::list_meetings(since, until, include_ignored)));
}

http::Response granola_check_imported(http::Request& request) {
  // Split outside the wrapped call, so a missing parameter is not logged as a failed check. For
  // example, "m1, m2," gives the two ids "m1" and "m2".
  const auto ids = split_ids(http::query_required(request, "meeting_ids"));
  return answering_failures(*granola_logger(), "Failed to check imported Granola meetings: ", [&] {
    std::vector<std::string> imported;
    // The source name goes with the ids, so the test is made for "granola"; the Drive route passes
    // "google_docs" to the same function. With no ids the database is not opened, and the reply is
    // an empty list.
    if (!ids.empty()) imported = imports::check_imported_notes(*database::get_connection(), "granola", ids);
    return http::Response::json_ordered(models::integrations::check_imported_json(imported));
  });
}

http::Response import_meetings(http::Request& request) {
  auto parsed = GranolaImportRequest::parse(request.json_body());
  // No ids means nothing to do: a default response is returned before the service is asked for, so
  // this case yields counts and not a task id, as the route's documentation says.
  if (parsed.meeting_ids.empty()) return http::Response::json_ordered(GranolaImportResponse{}.to_json());
  if (auto service = imports::get_import_task_service()) {
    const auto task_id = utils::new_uuid();
    // Only meeting_ids is moved from, so the other two members can be read in the same call. The
    // branch then returns, so the synchronous import below still finds its ids intact when it
    // runs.
    service->submit_granola(task_id, std::move(parsed.meeting_ids), parsed.include_transcripts, parsed.duplicate_action);
    return accepted(task_id);
  }
  granola_logger()->warn("[Granola] Task service not available, running synchronously");
  // The connection is opened inside the lambda so that a failure to connect is also logged with
  // this prefix and answered with a 500.
  return answering_failures(*granola_logger(), "Granola import failed: ", [&] {
    auto connection = database::get_connection();
    return http::Response::json_ordered(imports::import_granola_by_id(*connection, parsed.meeting_ids,
                                                                      parsed.include_transcripts,
                                                                      parsed.duplicate_action)
                                            .to_json());
  });
}

http::Response attendee_suggestions(http::Request& request) {
  // The lambda uses this reference and runs before the handler returns, while the request is still
  // alive.
  const auto& note_id = request.param("note_id");
  return answering_failures(*granola_logger(), "Failed to read attendee suggestions: ", [&] {
    auto suggestions = imports::get_attendee_suggestions(*database::get_connection(), note_id);
    // Thrown inside the wrapped call on purpose of order: answering_failures rethrows an HttpError
    // as it is, so an unknown note answers 404 and not 500.
    if (!suggestions) throw http::HttpError(404, "Note not found");
    return http::Response::json_ordered(*suggestions);
  });
}

http::Response confirm_attendees(http::Request& request) {
  const auto& note_id = request.param("note_id");
  // Parsed before the wrapped call, so an error in the body is not logged as a failure to confirm.
  const auto parsed = models::integrations::ConfirmAttendeesRequest::parse(request.json_body());
  return answering_failures(*granola_logger(), "Failed to confirm attendees: ", [&] {
    const auto counts = imports::confirm_attendees(*database::get_connection(), note_id, parsed);
    // Tests whether there is a result, not whether its counts are above zero: a confirmation that
    // linked nobody still gets its reply, and only an empty result is a 404.
    if (!counts) throw http::HttpError(404, "Note not found");
    return http::Response::json_ordered(counts->to_json());
  });
}

}  // namespace

void add_granola_routes(http::Router& router) {
  namespace records = models::integrations;
  router.get("/api/granola/status", granola_status,
             {.reply_text = "{\"installed\", \"cache_path\", \"meeting_count\", \"date_range\": {\"oldest\", "
                            "\"newest\"} or {}, \"auth_status\": {\"authenticated\", \"token_expired\", "
                            "\"needs_reauth\"} or null, \"error\"}"});
  router.get("/api/granola/meetings", meetings,
             {.query = {{"since", "string", "an ISO 8601 date-time"},
                        {"until", "string", "an ISO 8601 date-time"},
                        {"include_ignored", "boolean", "default false"}},
              .reply_text = "{\"meetings\": [{\"id\", \"title\", \"created_at\", \"updated_at\", "
                            "\"attendee_count\", \"is_starred\"}]}",
              .errors = {422}});
  router.get("/api/granola/check-imported", granola_check_imported,
             {.query = {{"meeting_ids", "string", "comma-separated", true}},
              .reply_text = "{\"imported_ids\"}: those imported before",
              .errors = {422, 500}});
  router.post("/api/granola/import", import_meetings,
              {.body = body_of<records::GranolaImportRequest>,
               .reply_text = "{\"task_id\", \"status\": \"accepted\"} (follow it under /api/import-tasks); no ids, or "
                             "before start-up: {\"imported\", \"skipped\", \"updated\", \"failed\"}",
               .errors = {500}});
  // The name in braces here and in the next route must stay note_id, as both handlers look the
  // parameter up by that text.
  router.get("/api/granola/notes/{note_id}/attendee-suggestions", attendee_suggestions,
             {.reply_text = "{\"suggestions\": [...], \"status\"}", .errors = {404, 500}});
  router.post("/api/granola/notes/{note_id}/confirm-attendees", confirm_attendees,
              {.body = body_of<records::ConfirmAttendeesRequest>,
               .reply_text = "{\"linked\", \"skipped\", \"interactions_created\"}",
               .errors = {404, 500}});
}

}  // namespace zoral::routers
