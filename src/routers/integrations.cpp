// The integrations route set: parse, call one integrations service, shape the reply. No SQL here.
#include "routers/integrations.hpp"

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/like.hpp"
#include "http/query.hpp"
#include "http/url.hpp"
#include "integrations/google/oauth.hpp"
#include "log/log.hpp"
#include "models/base.hpp"
#include "models/integrations/calendar.hpp"
#include "models/integrations/records.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "runtime/credential_store.hpp"
#include "services/content/notes.hpp"
#include "services/integrations/calendar_views.hpp"
#include "services/integrations/connections.hpp"
#include "services/integrations/contacts_sync.hpp"
#include "services/integrations/event_context.hpp"
#include "services/integrations/google_sync.hpp"
#include "services/integrations/registry.hpp"
#include "services/integrations/sync_issues.hpp"

namespace zoral::routers {
namespace {

namespace google = integrations::google;
namespace service = services::integrations;
namespace integration_records = models::integrations;
using http::HttpError;
using http::Request;
using http::Response;
using nlohmann::ordered_json;

// Serves the integrations pages: the registry, Google sign-in, accounts, calendars, events,
// contacts and sync issues. A typical handler reads its input, takes a database connection, calls
// a service function and wraps the result as JSON. Failures become status codes in shared helpers:
// disconnecting for an unreachable credential store, found_or_404 for a missing row,
// require_connected for a missing account and editing for calendar event writes. Accounts arrive
// by two ways, the browser's callback and register_connection, and both go on to an initial sync.
// add_integration_routes binds the handlers to their paths and holds the documentation of their
// parameters, replies and errors.
auto integrations_logger() { return log::get("zoral.routers.integrations"); }

// Owned strings copied from the service's list, the form in which register_connection passes them
// to resolve_sync_issues. Built once during static initialisation and const afterwards, so
// concurrent requests read it without a lock.
const std::vector<std::string> kReconnectTypes(service::kReconnectIssueTypes.begin(),
                                               service::kReconnectIssueTypes.end());

// Shared by both disconnect routes so that their replies stay identical. They reach it only after
// found_or_404 has let the result through, so a missing account does not get this reply.
Response disconnected_reply() {
  return Response::json_ordered({{"success", true}, {"message", "Google account disconnected"}});
}

// Runs a disconnect; without a reachable credential store nothing is changed and 503 answers.
template <class Disconnect>
bool disconnecting(Disconnect disconnect) {
  // Only the unreachable store is translated here; another exception leaves this helper unchanged.
  try {
    // The two failures stay apart: false is handed back for the caller to turn into a 404, while
    // an unreachable store becomes a 503.
    return disconnect();
  } catch (const runtime::CredentialStoreUnavailable& error) {
    throw HttpError(503, error.what());
  }
}

Response list_integrations(Request&) {
  // The local keeps the connection for the whole handler, and the service works on a reference to
  // it. The handlers below follow the same pattern, so nothing that refers to the connection may
  // outlive the handler.
  auto connection = database::get_connection();
  return records_reply(service::get_all_integrations(*connection));
}

// Answers from the configuration alone, without a database connection: it tells whether sign-in
// can be offered, not whether an account is connected. google_status tells the latter.
Response configured(Request&) { return Response::json_ordered({{"google", config::is_google_configured()}}); }

Response google_status(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(service::get_google_connection_status(*connection).to_json());
}

Response auth_url(Request&) {
  try {
    const auto url = google::generate_auth_url();
    // The state travels with the address. Google hands it back to the callback, which requires it
    // and passes it to create_google_connection together with the code; that is how the two halves
    // of a sign-in are tied together.
    return Response::json_ordered(models::integrations::OAuthAuthUrl{url.url, url.state}.to_json());
  } catch (const google::OAuthNotConfiguredError& error) {
    // Catch clauses are tried in order, so this one has to stay above the general one; below it, a
    // missing configuration could end as a 500 instead of a 503.
    throw HttpError(503, error.what());
  } catch (const std::exception& error) {
    integrations_logger()->error("Failed to generate auth URL: {}", error.what());
    // The caller gets a fixed sentence and the exception's text goes to the log alone.
    // register_connection differs: it returns the text itself.
    throw HttpError(500, "Failed to generate authorization URL");
  }
}

// The query is appended exactly as given, so callers must encode the values in it beforehand. The
// redirect is a temporary one (302) because the same route leads to success one time and to an
// error another.
Response redirect_to_frontend(const std::string& query) {
  return Response::redirect(config::env().FRONTEND_URL + "/integrations/google?" + query, 302);
}

// Every outcome redirects: success, a sign-in error with its text, or "Connection failed".
Response callback(Request& request) {
  // Both parameters are read outside the try block, so a request that lacks one is refused with
  // the route's 422 and does not reach the redirects below.
  const auto code = http::query_required(request, "code");
  const auto state = http::query_required(request, "state");
  // Declared before the try block so that each catch clause can fill it and the one redirect after
  // them can report it.
  std::string error_text;
  try {
    auto connection = database::get_connection();
    const auto account = service::create_google_connection(*connection, code, state);
    // The sync needs a stored account's id, so it is skipped when no account came back. It is
    // called within the request: the browser is redirected only once the call returns, and an
    // exception from it ends in the catch clauses below as a failed sign-in.
    if (account) service::run_initial_sync(*connection, account->id());
    return redirect_to_frontend("oauth_success=true");
  } catch (const google::OAuthError& error) {
    error_text = error.what();
  } catch (const runtime::CredentialStoreUnavailable& error) {
    error_text = error.what();
  } catch (const std::exception& error) {
    integrations_logger()->error("Google sign-in callback failed: {}", error.what());
    // The text of an unexpected exception stays in the log; the page sees this fixed phrase. The
    // two clauses above pass on their own text instead, so those messages are shown to the user.
    error_text = "Connection failed";
  }
  // The text is free-form, and a space or an ampersand in it would break the query string.
  // "Connection failed" leaves here as oauth_error=Connection%20failed.
  return redirect_to_frontend("oauth_error=" + http::percent_encode(error_text));
}

Response register_connection(Request& request) {
  // Parsed before the try block, so a refused body keeps the parser's own error and is not turned
  // into the 500 below.
  const auto body = models::integrations::GoogleConnectionRegister::parse(request.json_body());
  try {
    auto connection = database::get_connection();
    // Unlike the callback there is no code or state to exchange: the account's details come ready
    // in the body. The id returned here is the one the next two calls work on.
    const auto id = service::register_tauri_connection(*connection, body.email, body.display_name, body.picture_url);
    service::run_initial_sync(*connection, id);
    // A fresh registration settles the issues that asked for a reconnect, limited to this
    // connection and to the reconnect types. It comes after the sync, so when the sync throws,
    // those issues stay open.
    service::resolve_sync_issues(*connection, std::string(service::kGoogleIntegrationId), id, kReconnectTypes);
    return Response::json_ordered({{"connection_id", id}});
  } catch (const std::exception& error) {
    integrations_logger()->error("Failed to register connection: {}", error.what());
    throw HttpError(500, error.what());
  }
}

Response disconnect(Request&) {
  auto connection = database::get_connection();
  // Two guards are nested: the inner one answers 503 when the credential store cannot be reached,
  // the outer one 404 when the service reports that there was nothing to disconnect. The line
  // after it therefore runs only on success.
  found_or_404(disconnecting([&] { return service::disconnect_google(*connection); }), "No Google connection found");
  return disconnected_reply();
}

Response connections(Request&) {
  auto connection = database::get_connection();
  return records_reply(service::get_all_connection_summaries(*connection));
}

Response disconnect_connection(Request& request) {
  auto connection = database::get_connection();
  const auto& id = request.param("connection_id");
  // The lambda captures the id and the connection by reference. That holds because disconnecting
  // calls it at once and does not keep it.
  found_or_404(disconnecting([&] { return service::disconnect_google_by_id(*connection, id); }),
               "Connection not found");
  return disconnected_reply();
}

// Connected means a current connection exists: the status's own test, without its counts.
bool connected(database::Connection& connection) { return service::get_google_connection(connection).has_value(); }

// Guard for routes that need an account: it throws, so code after it may rely on a connection
// having existed at that moment. Handlers with a body or query parse it first, so malformed input
// is refused before the account is looked at.
void require_connected(database::Connection& connection) {
  if (!connected(connection)) throw HttpError(400, "Google not connected");
}

// ---- calendars ----

Response calendars(Request&) {
  auto connection = database::get_connection();
  return records_reply(service::get_calendars(*connection));
}

Response update_calendar(Request& request) {
  const auto body = integration_records::GoogleCalendarUpdate::parse(request.json_body());
  auto connection = database::get_connection();
  // The three body fields fill the service's update argument by position, so their order here must
  // follow the order of its members. An empty result becomes the 404 with the text below.
  return record_reply(service::update_calendar(*connection, request.param("calendar_id"),
                                               {body.connection_id, body.sync_enabled, body.color}),
                      "Calendar not found");
}

Response select_calendars(Request& request) {
  const auto body = integration_records::CalendarSelectionRequest::parse(request.json_body());
  // Refused before a connection is taken, so the stored selection stays as it was. This route
  // therefore cannot be used to deselect everything.
  if (body.calendar_ids.empty()) throw HttpError(400, "At least one calendar must be selected");
  auto connection = database::get_connection();
  return records_reply(service::update_calendar_selection(*connection, body.calendar_ids));
}

// ---- events ----

Response events_reply(const std::vector<integration_records::GoogleCalendarEventWithCalendar>& events) {
  // The fixed parameter type ties the list routes for events to one shape, the one documented for
  // them as reply_of<std::vector<Event>>. A service that returned another row type would fail to
  // compile here.
  return records_reply(events);
}

// With `date` that day; else with both `start` and `end` that range; else today.
Response events(Request& request) {
  // All three dates are read before one is chosen, so a malformed start or end is refused even
  // when a valid date makes them irrelevant.
  const auto date = http::query_date(request, "date");
  const auto start = http::query_date(request, "start");
  const auto end = http::query_date(request, "end");
  auto connection = database::get_connection();
  if (date) return events_reply(service::get_events_for_date(*connection, *date));
  // A lone bound is not taken as an open-ended range: a request with start but no end fails this
  // test and gets today's events.
  if (start && end) return events_reply(service::get_events_range(*connection, *start, *end));
  return events_reply(service::get_today_events(*connection));
}

Response today_events(Request&) {
  auto connection = database::get_connection();
  return events_reply(service::get_today_events(*connection));
}

Response upcoming_events(Request& request) {
  const auto limit = http::query_int(request, "limit", 10, 1, 1000);
  auto connection = database::get_connection();
  // The limit lies between 1 and 1000 by now, so narrowing it to int loses nothing.
  return events_reply(service::get_upcoming_events(*connection, static_cast<int>(limit)));
}

Response event(Request& request) {
  auto connection = database::get_connection();
  return record_reply(service::get_event_by_id(*connection, request.param("event_id")), "Event not found");
}

// An edit's failures: refused times answer 422, an unknown calendar 404; anything else 500 with
// its text, logged as `what`.
template <class Edit>
auto editing(const char* what, Edit edit) {
  try {
    // The deduced return type follows the lambda and is a value, since auto drops references. The
    // catch clauses all throw and so need no value of their own.
    return edit();
  } catch (const service::InvalidEventEdit& error) {
    throw HttpError(422, error.what());
  } catch (const service::CalendarNotFound& error) {
    throw HttpError(404, error.what());
  } catch (const HttpError&) {
    // Keeps the 404 that found_or_404 throws inside the lambdas of update_event and delete_event.
    // Without this clause the general one below would log it and answer 500.
    throw;
  } catch (const std::exception& error) {
    // The prefix already ends in a colon and a space, so the two parts are joined directly:
    // "Failed to create event: " and "timeout" are logged as "Failed to create event: timeout".
    integrations_logger()->error("{}{}", what, error.what());
    throw HttpError(500, error.what());
  }
}

Response create_event(Request& request) {
  const auto body = integration_records::EventCreateRequest::parse(request.json_body());
  auto connection = database::get_connection();
  require_connected(*connection);
  // The reply is built from the event that the service returns, not from the request's body, so
  // the caller sees the event as the service made it.
  return Response::json_ordered(
      editing("Failed to create event: ", [&] { return service::create_event(*connection, body); }).to_json());
}

Response update_event(Request& request) {
  const auto body = integration_records::EventUpdateRequest::parse(request.json_body());
  auto connection = database::get_connection();
  require_connected(*connection);
  const auto updated = editing("Failed to update event: ", [&] {
    // The lookup's verdict is taken inside the lambda, so one pass through editing covers both a
    // failed update and a missing event.
    return found_or_404(service::update_event(*connection, request.param("event_id"), body), "Event not found");
  });
  return Response::json_ordered(updated.to_json());
}

Response delete_event(Request& request) {
  auto connection = database::get_connection();
  require_connected(*connection);
  // Called for its exceptions only, and the result is dropped: coming back normally means that the
  // event was found and deleted.
  editing("Failed to delete event: ", [&] {
    return found_or_404(service::delete_event(*connection, request.param("event_id")), "Event not found");
  });
  return Response::json_ordered({{"success", true}, {"message", "Event deleted"}});
}

Response event_notes(Request& request) {
  auto connection = database::get_connection();
  // The notes come from the content services. The event itself is not looked up here, so this
  // handler has no 404 for an unknown id.
  return records_reply(services::content::get_notes_for_event(*connection, request.param("event_id")));
}

Response enriched_attendees(Request& request) {
  auto connection = database::get_connection();
  return records_reply(service::get_enriched_attendees(*connection, request.param("event_id")));
}

Response event_meeting(Request& request) {
  auto connection = database::get_connection();
  const auto meeting = service::get_event_meeting(*connection, request.param("event_id"));
  // Having no recorded meeting is an ordinary answer, sent as a JSON null and not as a 404. The
  // null is spelled as ordered_json so that both branches of the conditional have a common type.
  return Response::json_ordered(meeting ? meeting->to_json() : ordered_json(nullptr));
}

Response event_kg_context(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(service::get_event_kg_context(*connection, request.param("event_id")));
}

Response sync_selected_calendars(Request&) {
  auto connection = database::get_connection();
  require_connected(*connection);
  return Response::json_ordered(service::sync_selected_calendars(*connection).to_json());
}

Response manual_sync(Request&) {
  auto connection = database::get_connection();
  require_connected(*connection);
  // Same guard and same reply shape as sync_selected_calendars; the two differ only in the service
  // function that does the work.
  return Response::json_ordered(service::trigger_sync(*connection).to_json());
}

Response search_contacts(Request& request) {
  // The last argument is the shortest accepted length, so an empty q is refused here, whereas
  // autocomplete_contacts accepts one.
  const auto query = http::query_required(request, "q", 1);
  const auto limit = http::query_int(request, "limit", 10, 1, 50);
  auto connection = database::get_connection();
  // A search without an account is an error (400), in contrast to autocomplete_contacts, which
  // answers with an empty list.
  require_connected(*connection);
  return Response::json_ordered(service::search_contacts(*connection, query, limit));
}

// Without a connected account there are no contacts to suggest: an empty list, not an error.
Response autocomplete_contacts(Request& request) {
  // The cap is the longest text the database's LIKE helper takes. An absent q becomes an empty
  // string, so a picker can ask for suggestions before anything is typed.
  const auto query = http::query_text(request, "q", database::kMaxLikeTextLength).value_or("");
  const auto limit = http::query_int(request, "limit", 5, 1, 20);
  auto connection = database::get_connection();
  if (!connected(*connection)) return Response::json_ordered(ordered_json::array());
  return Response::json_ordered(service::get_contacts_for_autocomplete(*connection, query, limit));
}

Response sync_issues(Request& request) {
  auto connection = database::get_connection();
  // Both filters go to the service just as they were read, with no check or default here; what an
  // absent one means is decided there.
  return Response::json_ordered(service::get_active_sync_issues(*connection, request.query_value("integration_id"),
                                                                request.query_value("connection_id"))
                                    .to_json());
}

Response dismiss_issue(Request& request) {
  auto connection = database::get_connection();
  // One message covers two cases, because the result does not tell an unknown id from an issue
  // dismissed earlier. Dismissing the same issue twice thus answers 404 the second time.
  found_or_404(service::dismiss_sync_issue(*connection, request.param("issue_id")),
               "Issue not found or already dismissed");
  return Response::json_ordered({{"success", true}, {"message", "Issue dismissed"}});
}

}  // namespace

// Binds each path to its handler. The ranges and defaults in the query texts repeat by hand what
// the handlers pass to query_int, for example 1 to 1000 with default 10 for upcoming events, and
// nothing ties the two together: change them in both places.
void add_integration_routes(http::Router& router) {
  namespace records = models::integrations;
  using Event = records::GoogleCalendarEventWithCalendar;
  // Describes the replies of both disconnect routes, the event deletion and the issue dismissal.
  // The message has no value here because its wording differs between them.
  constexpr const char* kDone = "{\"success\": true, \"message\"}";
  constexpr const char* kCalendar =
      "{\"name\", \"description\", \"color\", \"is_primary\", \"access_role\", \"time_zone\", \"id\", "
      "\"connection_id\", \"sync_enabled\", \"created_at\", \"updated_at\"}";
  // Points at the PUT route below instead of repeating its fields, so this text must change if
  // that path does.
  constexpr const char* kCalendars = "array of calendars as PUT /api/integrations/google/calendars/{calendar_id} answers";
  // Shared by the two sync routes; a field added to their result has to be added here by hand.
  constexpr const char* kSyncCounts =
      "{\"success\", \"calendars_added\", \"calendars_updated\", \"calendars_removed\", \"events_added\", "
      "\"events_updated\", \"events_removed\", \"contacts_added\", \"contacts_updated\", \"contacts_removed\", "
      "\"error\"}";
  router.get("/api/integrations", list_integrations,
             {.reply_text = "array of {\"id\", \"name\", \"description\", \"icon\", \"status\" (available, connected, "
                            "coming_soon or error), \"connected_at\", \"last_sync\", \"account_email\", "
                            "\"error_message\"}"});
  router.get("/api/integrations/configured", configured,
             {.reply_text = "{\"google\": whether Google sign-in is configured}"});
  router.get("/api/integrations/google/status", google_status,
             {.reply_text = "{\"connected\", \"email\", \"display_name\", \"profile_picture_url\", "
                            "\"last_calendar_sync\", \"last_contacts_sync\", \"calendars_count\", \"events_count\", "
                            "\"connections_count\", \"needs_reconnect\"}"});
  router.get("/api/integrations/google/auth-url", auth_url,
             {.reply_text = "{\"url\": Google's sign-in address, \"state\"}", .errors = {500, 503}});
  // The status is spelled out because this route's normal answer is a redirect. Failed sign-ins
  // are redirects too, so 422 for missing parameters is the one error listed.
  router.get("/api/integrations/google/callback", callback,
             {.query = {{"code", "string", "from Google", true}, {"state", "string", "from the sign-in address", true}},
              .reply_text = "a redirect to the front end's /integrations/google with oauth_success=true or "
                            "oauth_error=the reason",
              .status = 302,
              .errors = {422}});
  router.post("/api/integrations/google/register-connection", register_connection,
              {.body = body_of<records::GoogleConnectionRegister>, .reply_text = "{\"connection_id\"}", .errors = {500}});
  router.post("/api/integrations/google/disconnect", disconnect, {.reply_text = kDone, .errors = {404, 503}});
  router.get("/api/integrations/google/connections", connections,
             {.reply_text = "array of {\"id\", \"email\", \"display_name\", \"profile_picture_url\", "
                            "\"last_calendar_sync\", \"calendars_count\", \"events_count\", \"contacts_count\"}"});
  router.post("/api/integrations/google/connections/{connection_id}/disconnect", disconnect_connection,
              {.reply_text = kDone, .errors = {404, 503}});
  router.get("/api/integrations/google/calendars", calendars, {.reply_text = kCalendars});
  router.put("/api/integrations/google/calendars/{calendar_id}", update_calendar,
             {.body = body_of<records::GoogleCalendarUpdate>, .reply_text = kCalendar, .errors = {404}});
  router.post("/api/integrations/google/calendars/select", select_calendars,
              {.body = body_of<records::CalendarSelectionRequest>, .reply_text = kCalendars, .errors = {400}});
  router.post("/api/integrations/google/calendars/sync-events", sync_selected_calendars,
              {.reply_text = kSyncCounts, .errors = {400}});
  router.get("/api/integrations/google/events", events,
             {.query = {{"date", "string", "YYYY-MM-DD: that day"},
                        {"start", "string", "YYYY-MM-DD: with end, that range"},
                        {"end", "string", "YYYY-MM-DD"}},
              .reply = reply_of<std::vector<Event>>,
              .errors = {422}});
  router.get("/api/integrations/google/events/today", today_events, {.reply = reply_of<std::vector<Event>>});
  router.get("/api/integrations/google/events/upcoming", upcoming_events,
             {.query = {{"limit", "integer", "1 to 1000, default 10"}},
              .reply = reply_of<std::vector<Event>>,
              .errors = {422}});
  // Stays below events/today and events/upcoming: this pattern fits those paths too, with "today"
  // or "upcoming" taken as the event id.
  router.get("/api/integrations/google/events/{event_id}", event, {.reply = reply_of<Event>, .errors = {404}});
  router.post("/api/integrations/google/events", create_event,
              {.body = body_of<records::EventCreateRequest>, .reply = reply_of<Event>, .errors = {400, 404, 500}});
  router.put("/api/integrations/google/events/{event_id}", update_event,
             {.body = body_of<records::EventUpdateRequest>, .reply = reply_of<Event>, .errors = {400, 404, 500}});
  // The 422 is listed although a deletion has no body, because editing gives that status to an
  // InvalidEventEdit from the service.
  router.del("/api/integrations/google/events/{event_id}", delete_event,
             {.reply_text = kDone, .errors = {400, 404, 422, 500}});
  router.get("/api/integrations/google/events/{event_id}/notes", event_notes,
             {.reply = reply_of<std::vector<models::content::NoteWithPeople>>});
  router.get("/api/integrations/google/events/{event_id}/attendees-enriched", enriched_attendees,
             {.reply_text = "array of the event's attendees ({\"email\", \"display_name\", \"response_status\", "
                            "\"is_organizer\", \"is_self\"}) with \"person_id\", \"last_interaction_date\", "
                            "\"has_summary\""});
  router.get("/api/integrations/google/events/{event_id}/meeting", event_meeting,
             {.reply_text = "{\"id\", \"executive_summary\", \"detailed_minutes\", \"processing_status\", "
                            "\"started_at\", \"ended_at\", \"duration_seconds\"} of its recorded meeting, or null"});
  router.get("/api/integrations/google/events/{event_id}/kg-context", event_kg_context,
             {.reply_text = "{\"kg_active\", \"attendee_context\": {person id: {\"threads\", \"topics\"}}, "
                            "\"related_content\": [...]}"});
  router.post("/api/integrations/google/sync", manual_sync, {.reply_text = kSyncCounts, .errors = {400}});
  router.get("/api/integrations/google/contacts/search", search_contacts,
             {.query = {{"q", "string", "at least 1 character", true}, {"limit", "integer", "1 to 50, default 10"}},
              .reply_text = "array of stored contacts, every column, best match first",
              .errors = {400, 422}});
  // No 400 among the errors, unlike the search above: a missing account gives an empty array here.
  router.get("/api/integrations/google/contacts/autocomplete", autocomplete_contacts,
             {.query = {{"q", "string", "the names' beginning, at most 1000 characters; default empty"},
                        {"limit", "integer", "1 to 20, default 5"}},
              .reply_text = "array of {\"id\", \"name\", \"photo_url\", \"email\" when known}; empty without a "
                            "connected account",
              .errors = {422}});
  router.get("/api/integrations/sync-issues", sync_issues,
             {.query = {{"integration_id"}, {"connection_id"}},
              .reply_text = "{\"issues\": [{\"id\", \"integration_id\", \"connection_id\", \"account_email\", "
                            "\"account_name\", \"issue_type\", \"severity\", \"title\", \"message\", \"action_label\", "
                            "\"action_url\", \"detected_at\", \"dismissed_at\"}], \"has_issues\"}"});
  router.post("/api/integrations/sync-issues/{issue_id}/dismiss", dismiss_issue,
              {.reply_text = kDone, .errors = {404}});
}

}  // namespace zoral::routers
