// Routes under /api/onboarding: parse, call one onboarding or sample-content function, reply.
#include "routers/onboarding.hpp"

#include "database/connection.hpp"
#include "models/shell/onboarding.hpp"
#include "routers/route_doc.hpp"
#include "services/shell/onboarding.hpp"
#include "services/shell/preview_items.hpp"

namespace zoral::routers {
namespace {

namespace onboarding = services::shell::onboarding;
namespace preview = services::shell::preview_items;
using http::Request;
using http::Response;

// Every route of the set opens its own connection and answers the service's JSON as it is.
template <class Run>
http::Handler with_connection(Run run) {
  // The lambda keeps its own copy of run, because the router calls it long after the registration
  // function has returned.
  return [run](Request& request) {
    // The connection is a local of the request: it is opened before run is called and stays open
    // until the reply has been built from the result. No two requests share one through this
    // wrapper.
    auto conn = database::get_connection();
    return Response::json_ordered(run(request, *conn));
  };
}

// The double braces matter: nlohmann reads a list of pairs that start with a string as an object,
// so this is {"status": "ok"}. With single braces it would be the array ["status", "ok"].
nlohmann::ordered_json status_ok() { return {{"status", "ok"}}; }

}  // namespace

void add_onboarding_routes(http::Router& router) {
  using models::shell::OnboardingEvent;
  using models::shell::OnboardingStateUpdate;
  // One text for both state routes, since GET and PUT each answer with the state.
  const char* const state = "the onboarding state: `id`, the counts as numbers, every other column text or null";
  router.get("/api/onboarding/state",
             with_connection([](Request&, database::Connection& conn) { return onboarding::get_state(conn); }),
             {.reply_text = state});
  router.put("/api/onboarding/state", with_connection([](Request& request, database::Connection& conn) {
               // with_connection has already opened the connection when the body is parsed, so a
               // rejected body still costs one. The parse does come before the service call, so
               // nothing is written for it.
               auto update = OnboardingStateUpdate::parse(request.json_body());
               return onboarding::update_state(conn, update.fields);
             }),
             {.body = body_of<OnboardingStateUpdate>, .reply_text = state});
  router.post("/api/onboarding/event", with_connection([](Request& request, database::Connection& conn) {
                auto event = OnboardingEvent::parse(request.json_body());
                // The service's JSON goes out unchanged, so the columns in the reply depend on the
                // event and are described only in words below.
                return onboarding::record_event(conn, event.event_type, event.metadata);
              }),
              {.body = body_of<OnboardingEvent>,
               .reply_text = "{\"status\": \"ok\", \"event\": text} and every column the event changed"});
  router.get("/api/onboarding/should-show-explainer/{explainer}",
             with_connection([](Request& request, database::Connection& conn) {
               // The explainer name is the last path segment and is handed to the service as it
               // was sent; this handler keeps no list of known names.
               auto check = onboarding::should_show_explainer(conn, request.param("explainer"));
               // The check is a struct, while with_connection needs JSON, so its two fields are
               // copied here. ordered_json keeps them in the order written.
               return nlohmann::ordered_json{{"should_show", check.should_show}, {"reason", check.reason}};
             }),
             {.reply_text = "{\"should_show\": bool, \"reason\": text}"});
  router.post("/api/onboarding/increment-items-count", with_connection([](Request&, database::Connection& conn) {
                // The service returns a bare number; it is wrapped so that the reply is an object,
                // as on the other routes.
                return nlohmann::ordered_json{{"total_items_count", onboarding::increment_items_count(conn)}};
              }),
              {.reply_text = "{\"total_items_count\": number}"});
  // Shared by the two stop routes, whose reply is the fixed status_ok().
  const http::RouteDoc ok = {.reply_text = "{\"status\": \"ok\"}"};
  router.post("/api/onboarding/stop-calendar-prompt", with_connection([](Request&, database::Connection& conn) {
                // The call gives the reply nothing, so "ok" means only that it returned without
                // throwing.
                onboarding::stop_calendar_prompt(conn);
                return status_ok();
              }),
              ok);
  router.post("/api/onboarding/stop-recording-prompt", with_connection([](Request&, database::Connection& conn) {
                onboarding::stop_recording_prompt(conn);
                return status_ok();
              }),
              ok);
  // A repeated call is not an HTTP error: the caller tells the first seeding from a later one by
  // the status text in the body.
  router.post("/api/onboarding/seed-preview-items",
              with_connection([](Request&, database::Connection& conn) { return preview::seed_preview_items(conn); }),
              {.reply_text = "{\"status\": \"seeded\", \"reads_created\", \"finds_created\", \"notes_created\"} the "
                             "first time, {\"status\": \"already_seeded\", \"seeded_at\"} afterwards"});
  router.post("/api/onboarding/clear-preview-items",
              with_connection([](Request&, database::Connection& conn) { return preview::clear_preview_items(conn); }),
              {.reply_text = "{\"status\": \"cleared\", \"reads_deleted\", \"finds_deleted\", \"notes_deleted\"}"});
  // The three preview routes below and above pass the service's JSON through, so their reply texts
  // must follow any change in preview_items.
  router.get("/api/onboarding/preview-status",
             with_connection([](Request&, database::Connection& conn) { return preview::get_preview_status(conn); }),
             {.reply_text = "{\"seeded_at\", \"cleared_at\", \"has_preview_items\": bool}"});
  router.get("/api/onboarding/preview-items",
             with_connection([](Request&, database::Connection& conn) { return preview::get_preview_items(conn); }),
             {.reply_text = "{\"reads\", \"finds\", \"notes\"}: the sample rows not deleted, newest first"});
}

}  // namespace zoral::routers
