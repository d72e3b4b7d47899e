// Handlers of /api/notes. Each request opens its own connection; the fixed paths (/calendar,
// /dates-with-content) are registered before /{note_id}, which would otherwise match them.
#include "routers/notes.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/content/notes.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::content;

// Shared by the handlers that look one note up, so an unknown id gets the same 404 text from each
// of them.
constexpr const char* kNoteNotFound = "Note not found";

// The name must match the {note_id} placeholder in the route patterns registered below.
const std::string& note_id(const Request& request) { return request.param("note_id"); }

Response list_notes(Request& request) {
  svc::NoteQuery query;
  // Query values are read before the connection is opened, so a request refused for a malformed
  // one never reaches the database. An absent date or folder_id leaves that filter empty.
  query.date = http::query_date(request, "date");
  query.folder_id = request.query_value("folder_id");
  query.limit = http::query_int(request, "limit", 50);
  query.offset = http::query_int(request, "offset", 0);
  auto connection = database::get_connection();
  return records_reply(svc::list_notes(*connection, query));
}

Response notes_calendar(Request& request) {
  // Both ends are required, unlike the optional date of the list; a request without one of them
  // stops here.
  const auto start = http::query_required_date(request, "start");
  const auto end = http::query_required_date(request, "end");
  auto connection = database::get_connection();
  return records_reply(svc::get_notes_count_by_date(*connection, start, end));
}

Response notes_dates_with_content(Request& request) {
  const auto folder_id = request.query_value("folder_id");
  const auto limit = http::query_int(request, "limit", 365);
  auto connection = database::get_connection();
  // The service returns plain strings rather than records, so the reply uses json instead of
  // records_reply.
  return Response::json(svc::get_dates_with_content(*connection, folder_id, limit));
}

Response get_note(Request& request) {
  auto connection = database::get_connection();
  return record_reply(svc::get_note(*connection, note_id(request)), kNoteNotFound);
}

Response folder_suggestion(Request& request) {
  auto connection = database::get_connection();
  // An unknown note ends the request here with a 404, so past this line an empty result can only
  // mean that there is no suggestion.
  const auto note = found_or_404(svc::get_note(*connection, note_id(request)), kNoteNotFound);
  const auto suggestion = svc::suggest_note_folder(*connection, note.note);
  // No suggestion is a normal answer: the body is JSON null, not a 404.
  return Response::json_ordered(suggestion ? suggestion->to_json() : nlohmann::ordered_json(nullptr));
}

Response create_note(Request& request) {
  // The body is parsed before a connection is opened, so a rejected body costs no database work.
  const auto note = models::content::NoteCreate::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(svc::create_note(*connection, note).to_json(), 201);
}

Response update_note(Request& request) {
  // Parsing comes before the lookup, so an invalid body is refused as such even when the id is
  // unknown.
  const auto update = models::content::NoteUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  return record_reply(svc::update_note(*connection, note_id(request), update), kNoteNotFound);
}

Response delete_note(Request& request) {
  auto connection = database::get_connection();
  // The returned value is not needed; the call is here for its 404, which keeps an unknown id from
  // reaching the 204 below.
  found_or_404(svc::delete_note(*connection, note_id(request)), kNoteNotFound);
  return Response::no_content();
}

}  // namespace

void add_note_routes(http::Router& router) {
  namespace records = models::content;
  using Note = services::content::NoteWithPeople;
  // The braces hold documentation for the API reference, while the handler decides the real status
  // and body. Change both together when a reply or an error changes.
  router.get("/api/notes", list_notes, {.reply = reply_of<std::vector<Note>>, .errors = {422}});
  router.get("/api/notes/calendar", notes_calendar, {.reply = reply_of<std::vector<records::DayNotesCount>>, .errors = {422}});
  router.get("/api/notes/dates-with-content", notes_dates_with_content,
             {.reply = reply_of<std::vector<std::string>>, .errors = {422}});
  router.get("/api/notes/{note_id}", get_note, {.reply = reply_of<Note>, .errors = {404}});
  // The optional in the reply type documents the null that folder_suggestion answers when it has
  // nothing to suggest.
  router.get("/api/notes/{note_id}/folder-suggestion", folder_suggestion,
             {.reply = reply_of<std::optional<records::MeetingNoteFolderSuggestion>>, .errors = {404}});
  router.post("/api/notes", create_note, {.body = body_of<records::NoteCreate>, .reply = reply_of<Note>, .status = 201});
  router.put("/api/notes/{note_id}", update_note, {.body = body_of<records::NoteUpdate>, .reply = reply_of<Note>, .errors = {404}});
  router.del("/api/notes/{note_id}", delete_note, {.status = 204, .errors = {404}});
}

}  // namespace zoral::routers
