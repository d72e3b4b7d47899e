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
namespace kg_records = models::kg;
using http::Request;
using http::Response;

// Each read route: one connection, one service call, its JSON.
template <auto Read>
Response read_route(Request&) {
  auto connection = database::get_connection();
  return Response::json_ordered(Read(*connection));
}

Response debug_entities(Request& request) {
  const auto page = kg_records::DebugEntityPage::parse(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_entities(*connection, page));
}

Response debug_entity_detail(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(debug::debug_entity_detail(*connection, request.param("entity_id")), "Entity not found"));
}

Response debug_threads(Request& request) {
  const auto query = kg_records::DebugThreadsQuery::parse(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_threads(*connection, query));
}

Response debug_thread_detail(Request& request) {
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(debug::debug_thread_detail(*connection, request.param("thread_id")), "Thread not found"));
}

Response cooccurrence_graph(Request& request) {
  const auto query = kg_records::CooccurrenceQuery::parse(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_cooccurrence_graph(*connection, query));
}

Response content_entities(Request& request) {
  const auto item = kg_records::ContentItemKey::from_query(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_content_entities(*connection, item));
}

Response similar_embeddings(Request& request) {
  const auto item = kg_records::ContentItemKey::from_query(request);
  const auto top_k = http::query_int(request, "top_k", 10, 1, 50);
  auto connection = database::get_connection();
  return Response::json_ordered(
      found_or_404(debug::debug_similar_embeddings(*connection, item, static_cast<std::size_t>(top_k)),
                   "No embedding found for this content item"));
}

Response debug_feedback(Request& request) {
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
  const auto item = kg_records::ContentItemKey::parse(request.json_body());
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
  const auto rerun = kg_records::LeidenRerunRequest::parse(body);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_leiden_rerun(*connection, rerun));
}

}  // namespace

void add_kg_debug_routes(http::Router& router) {
  router.get("/api/kg/debug/runner-state", read_route<debug::debug_runner_state>);
  router.get("/api/kg/debug/health", read_route<debug::debug_health>);
  router.get("/api/kg/debug/entities", debug_entities);
  router.get("/api/kg/debug/entities/{entity_id}", debug_entity_detail);
  router.get("/api/kg/debug/threads", debug_threads);
  router.get("/api/kg/debug/threads/{thread_id}", debug_thread_detail);
  router.get("/api/kg/debug/cooccurrence-graph", cooccurrence_graph);
  router.get("/api/kg/debug/content-entities", content_entities);
  router.get("/api/kg/debug/embeddings/similar", similar_embeddings);
  router.get("/api/kg/debug/mega-thread-check", read_route<debug::debug_mega_thread_check>);
  router.get("/api/kg/debug/feedback", debug_feedback);
  router.get("/api/kg/debug/budget", budget);
  router.get("/api/kg/debug/processing-state", read_route<debug::debug_processing_state>);
  router.post("/api/kg/debug/trigger/reembed", reembed);
  router.post("/api/kg/debug/trigger/{phase}", trigger_phase);
  router.post("/api/kg/debug/leiden-rerun", leiden_rerun);
}

}  // namespace zoral::routers
