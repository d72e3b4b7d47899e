// The knowledge-graph route set. Literal paths come before their {param} siblings
// (threads/connections before threads/{thread_id}, entities/by-person before entities/{entity_id}).
#include "routers/kg.hpp"

#include <string>

#include "database/connection.hpp"
#include "kg/inspector.hpp"
#include "kg/maintenance.hpp"
#include "kg/views.hpp"
#include "models/kg/requests.hpp"
#include "routers/found.hpp"
#include "routers/kg_entity_context.hpp"
#include "services/search/related.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;

Response kg_status(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(kg::get_status(*connection));
}

Response kg_dismiss_onboarding(Request&) {
  auto connection = database::get_connection();
  kg::dismiss_onboarding(*connection);
  return Response::json({{"status", "ok"}});
}

Response threads(Request& request) {
  const auto query = models::kg::ThreadListQuery::parse(request);
  auto connection = database::get_connection();
  return records_reply(kg::list_threads(*connection, query.status, query.limit));
}

Response thread_connections(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(kg::get_thread_connections(*connection));
}

Response thread_detail(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(kg::get_thread_detail(*connection, request.param("thread_id")), "Thread not found"));
}

Response content_context(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(services::search::get_content_context(*connection, request.param("content_type"),
                                                                      request.param("content_id")));
}

Response entities(Request& request) {
  const auto query = models::kg::EntityListQuery::parse(request);
  auto connection = database::get_connection();
  return records_reply(kg::list_entities(*connection, query.entity_type, query.limit));
}

Response person_entity(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(found_or_404(kg::get_person_entity_detail(*connection, request.param("person_id")),
                                             "No KG entity linked to this person"));
}

Response entity_detail(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(kg::get_entity_detail(*connection, request.param("entity_id")), "Entity not found"));
}

Response feedback(Request& request) {
  const auto body = request.json_body();
  const auto feedback = models::kg::FeedbackRequest::parse(body);
  auto connection = database::get_connection();
  const auto result = kg::record_feedback(*connection, feedback);
  return Response::json({{"feedback_id", result.feedback_id}, {"adjustments_created", result.adjustments_created}});
}

Response rebuild(Request&) {
  auto connection = database::get_connection();
  const auto result = kg::rebuild_threads(*connection);
  return Response::json_ordered(
      {{"status", "rebuilt"},
       {"message", "Threads rebuilt: " + std::to_string(result.threads_created) + " new threads from " +
                       std::to_string(result.communities) + " communities. Thread naming will happen in background."},
       {"communities", result.communities},
       {"threads_created", result.threads_created}});
}

Response kg_reset(Request&) {
  auto connection = database::get_connection();
  kg::reset_graph(*connection);
  return Response::json_ordered(
      {{"status", "reset"},
       {"message", "All KG data wiped except embeddings. Task runner will re-extract from scratch."}});
}

Response inspector(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(kg::get_inspector(*connection));
}

Response entity_annotations(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      kg::get_entity_annotations(*connection, request.param("content_type"), request.param("content_id")));
}

}  // namespace

void add_kg_routes(http::Router& router) {
  router.get("/api/kg/status", kg_status);
  router.post("/api/kg/dismiss-onboarding", kg_dismiss_onboarding);
  router.get("/api/kg/threads", threads);
  router.get("/api/kg/threads/connections", thread_connections);
  router.get("/api/kg/threads/{thread_id}", thread_detail);
  router.get("/api/kg/content/{content_type}/{content_id}", content_context);
  router.get("/api/kg/entities", entities);
  router.get("/api/kg/entities/by-person/{person_id}", person_entity);
  router.get("/api/kg/entities/{entity_id}", entity_detail);
  router.post("/api/kg/feedback", feedback);
  router.post("/api/kg/rebuild", rebuild);
  router.post("/api/kg/reset", kg_reset);
  router.get("/api/kg/inspector", inspector);
  router.get("/api/kg/entity-annotations/{content_type}/{content_id}", entity_annotations);
  add_kg_entity_context_routes(router);
}

}  // namespace zoral::routers
