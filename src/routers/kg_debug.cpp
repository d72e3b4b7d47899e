// The developer route set; the fixed trigger path is registered before the phase parameter.
#include "routers/kg_debug.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/kg/debug.hpp"
#include "routers/found.hpp"
#include "services/graph/debug.hpp"

namespace zoral::routers {
namespace {

namespace debug = services::graph;
namespace records = models::kg;
using http::Request;
using http::Response;

// Each read route: one connection, one service call, its JSON.
template <auto Read>
Response read_route(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(Read(*connection));
}

Response entities(Request& request) {
  const auto page = records::DebugEntityPage::parse(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_entities(*connection, page));
}

Response entity_detail(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(debug::debug_entity_detail(*connection, request.param("entity_id")), "Entity not found"));
}

Response threads(Request& request) {
  const auto query = records::DebugThreadsQuery::parse(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_threads(*connection, query));
}

Response thread_detail(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(debug::debug_thread_detail(*connection, request.param("thread_id")), "Thread not found"));
}

Response cooccurrence_graph(Request& request) {
  const auto query = records::CooccurrenceQuery::parse(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_cooccurrence_graph(*connection, query));
}

Response content_entities(Request& request) {
  const auto item = records::ContentItemKey::from_query(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_content_entities(*connection, item));
}

Response similar_embeddings(Request& request) {
  const auto item = records::ContentItemKey::from_query(request);
  const auto top_k = http::query_int(request, "top_k", 10, 1, 50);
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(debug::debug_similar_embeddings(*connection, item, static_cast<std::size_t>(top_k)),
                   "No embedding found for this content item"));
}

Response feedback(Request& request) {
  const auto limit = http::query_int(request, "limit", 50, 1, 200);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_feedback_log(*connection, limit));
}

Response budget(Request& request) {
  const auto days = http::query_int(request, "days", 7, 1, 30);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_budget(*connection, days));
}

Response reembed(Request& request) {
  const auto item = records::ContentItemKey::parse(request.json_body());
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_trigger_reembed(*connection, item));
}

Response trigger_phase(Request& request) {
  const auto& phase = request.param("phase");
  auto connection = database::get_connection();
  auto reply = debug::debug_trigger_phase(*connection, phase);
  if (!reply) throw http::HttpError(400, "Unknown phase: " + phase + ". Use: entities, embeddings, leiden");
  return Response::json_ordered(*reply);
}

Response leiden_rerun(Request& request) {
  // The body is optional: none asks for the adaptive resolution.
  const auto body = request.body.empty() ? http::Json::object() : request.json_body();
  const auto rerun = records::LeidenRerunRequest::parse(body);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_leiden_rerun(*connection, rerun));
}

}  // namespace

void add_kg_debug_routes(http::Router& router) {
  router.get("/api/kg/debug/runner-state", read_route<debug::debug_runner_state>);
  router.get("/api/kg/debug/health", read_route<debug::debug_health>);
  router.get("/api/kg/debug/entities", entities);
  router.get("/api/kg/debug/entities/{entity_id}", entity_detail);
  router.get("/api/kg/debug/threads", threads);
  router.get("/api/kg/debug/threads/{thread_id}", thread_detail);
  router.get("/api/kg/debug/cooccurrence-graph", cooccurrence_graph);
  router.get("/api/kg/debug/content-entities", content_entities);
  router.get("/api/kg/debug/embeddings/similar", similar_embeddings);
  router.get("/api/kg/debug/mega-thread-check", read_route<debug::debug_mega_thread_check>);
  router.get("/api/kg/debug/feedback", feedback);
  router.get("/api/kg/debug/budget", budget);
  router.get("/api/kg/debug/processing-state", read_route<debug::debug_processing_state>);
  router.post("/api/kg/debug/trigger/reembed", reembed);
  router.post("/api/kg/debug/trigger/{phase}", trigger_phase);
  router.post("/api/kg/debug/leiden-rerun", leiden_rerun);
}

}  // namespace zoral::routers
