// Routes under /api/onboarding: parse, call one onboarding or sample-content function, reply.
#include "routers/onboarding.hpp"

#include "database/connection.hpp"
#include "models/shell/onboarding.hpp"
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
  return [run](Request& request) {
    auto conn = database::get_connection();
    return Response::json_ordered(run(request, *conn));
  };
}

nlohmann::ordered_json status_ok() { return {{"status", "ok"}}; }

}  // namespace

void add_onboarding_routes(http::Router& router) {
  router.get("/api/onboarding/state",
             with_connection([](Request&, database::Connection& conn) { return onboarding::get_state(conn); }));
  router.put("/api/onboarding/state", with_connection([](Request& request, database::Connection& conn) {
               auto update = models::shell::OnboardingStateUpdate::parse(request.json_body());
               return onboarding::update_state(conn, update.fields);
             }));
  router.post("/api/onboarding/event", with_connection([](Request& request, database::Connection& conn) {
                auto event = models::shell::OnboardingEvent::parse(request.json_body());
                return onboarding::record_event(conn, event.event_type, event.metadata);
              }));
  router.get("/api/onboarding/should-show-explainer/{explainer}",
             with_connection([](Request& request, database::Connection& conn) {
               auto check = onboarding::should_show_explainer(conn, request.param("explainer"));
               return nlohmann::ordered_json{{"should_show", check.should_show}, {"reason", check.reason}};
             }));
  router.post("/api/onboarding/increment-items-count", with_connection([](Request&, database::Connection& conn) {
                return nlohmann::ordered_json{{"total_items_count", onboarding::increment_items_count(conn)}};
              }));
  router.post("/api/onboarding/stop-calendar-prompt", with_connection([](Request&, database::Connection& conn) {
                onboarding::stop_calendar_prompt(conn);
                return status_ok();
              }));
  router.post("/api/onboarding/stop-recording-prompt", with_connection([](Request&, database::Connection& conn) {
                onboarding::stop_recording_prompt(conn);
                return status_ok();
              }));
  router.post("/api/onboarding/seed-preview-items",
              with_connection([](Request&, database::Connection& conn) { return preview::seed_preview_items(conn); }));
  router.post("/api/onboarding/clear-preview-items",
              with_connection([](Request&, database::Connection& conn) { return preview::clear_preview_items(conn); }));
  router.get("/api/onboarding/preview-status",
             with_connection([](Request&, database::Connection& conn) { return preview::get_preview_status(conn); }));
  router.get("/api/onboarding/preview-items",
             with_connection([](Request&, database::Connection& conn) { return preview::get_preview_items(conn); }));
}

}  // namespace zoral::routers
