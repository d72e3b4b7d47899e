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
#include "routers/route_doc.hpp"
#include "services/search/related.hpp"

namespace zoral::routers {
namespace {

using http::Request;
using http::Response;

// Serves the knowledge graph to its pages: handlers read a path parameter, a parsed query or a
// body, take a connection, call one function and wrap the result as JSON. Lookups of a single
// thread or entity go through found_or_404, lists of rows through records_reply. Most handlers
// pass on what the called function returns, while feedback, rebuild and kg_reset put their replies
// together here from a result or fixed words. add_kg_routes binds them all, and there the order of
// registration matters.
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
  // Parsed before a connection is taken, so a refused status or limit costs no database work. The
  // entity list below keeps the same order.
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
  // The lookup may come back empty. found_or_404 then throws, so the reply is only ever built from
  // a thread that exists.
  return Response::json_ordered(
      found_or_404(kg::get_thread_detail(*connection, request.param("thread_id")), "Thread not found"));
}

Response content_context(Request& request) {
  auto connection = database::get_connection();
  // Type and id are passed on unchecked, and this handler has no 404 of its own for an item that
  // the graph does not know.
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
  // The id is a person's, not an entity's. A person can therefore exist and still get this 404
  // when no entity is linked to them.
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
  // Recording feedback can also create adjustments. The reply gives their number beside the new
  // id, so the caller can see whether the feedback had such an effect.
  const auto result = kg::record_feedback(*connection, feedback);
  return Response::json({{"feedback_id", result.feedback_id}, {"adjustments_created", result.adjustments_created}});
}

Response rebuild(Request&) {
  auto connection = database::get_connection();
  // Called within the request, so the counts in the reply are those of the finished call. The
  // threads' names are not part of it, as the message tells the user.
  const auto result = kg::rebuild_threads(*connection);
  // With 12 communities and 5 threads the message begins "Threads rebuilt: 5 new threads from 12
  // communities." The same numbers are repeated as fields of their own, so a client need not take
  // the sentence apart.
  return Response::json_ordered(
      {{"status", "rebuilt"},
       {"message", "Threads rebuilt: " + std::to_string(result.threads_created) + " new threads from " +
                       std::to_string(result.communities) + " communities. Thread naming will happen in background."},
       {"communities", result.communities},
       {"threads_created", result.threads_created}});
}

Response kg_reset(Request&) {
  auto connection = database::get_connection();
  // Works on the whole graph; no parameter narrows it to a thread or an entity. The reply's text
  // is fixed, so it must be kept in step with what reset_graph spares. If the call throws, the
  // "reset" reply is not sent.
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
  using Rows = std::vector<models::StoredRow>;
  // Serves both the thread and the entity list. The limits themselves are applied when the query
  // models are parsed, so this text has to follow a change made there.
  constexpr const char* kLimit = "1 to 200, default 50";
  // Used for both entity lookups, by person and by entity id, so the two must keep answering in
  // the same shape.
  constexpr const char* kEntityDetail =
      "the entity with its aliases, latest items, threads, co-occurring entities and, for a live person, the "
      "person's profile";
  router.get("/api/kg/status", kg_status,
             {.reply_text = "the graph's activation, counts, state and today's budget {\"tokens_used\", "
                            "\"tokens_budget\", \"calls_count\", \"remaining\"}"});
  router.post("/api/kg/dismiss-onboarding", kg_dismiss_onboarding, {.reply_text = "{\"status\": \"ok\"}"});
  router.get("/api/kg/threads", threads,
             {.query = {{"status", "string", "default \"active\""}, {"limit", "integer", kLimit}},
              .reply = reply_of<Rows>,
              .errors = {422}});
  // Must stay above the next route. That pattern also fits this path, with "connections" as the
  // thread id, and the request would then be looked up as a thread and end in "Thread not found".
  router.get("/api/kg/threads/connections", thread_connections,
             {.reply_text = "{\"connections\": pairs of active or dormant threads sharing entities, strength at least "
                            "0.1}"});
  router.get("/api/kg/threads/{thread_id}", thread_detail,
             {.reply_text = "the thread with its titled content and member entities", .errors = {404}});
  router.get("/api/kg/content/{content_type}/{content_id}", content_context,
             {.reply_text = "{\"threads\", \"entities\", \"related_content\", \"cross_thread_connections\"} of "
                            "the item"});
  router.get("/api/kg/entities", entities,
             {.query = {{"entity_type", "string", "absent or empty: every type"}, {"limit", "integer", kLimit}},
              .reply = reply_of<Rows>,
              .errors = {422}});
  // The 404 here means that no entity is linked to the person, while the one on the next route
  // means that the entity id is unknown.
  router.get("/api/kg/entities/by-person/{person_id}", person_entity, {.reply_text = kEntityDetail, .errors = {404}});
  router.get("/api/kg/entities/{entity_id}", entity_detail, {.reply_text = kEntityDetail, .errors = {404}});
  router.post("/api/kg/feedback", feedback,
              {.body = body_of<models::kg::FeedbackRequest>,
               .reply_text = "{\"feedback_id\", \"adjustments_created\"}"});
  router.post("/api/kg/rebuild", rebuild,
              {.reply_text = "{\"status\": \"rebuilt\", \"message\", \"communities\", \"threads_created\"}"});
  router.post("/api/kg/reset", kg_reset, {.reply_text = "{\"status\": \"reset\", \"message\"}"});
  router.get("/api/kg/inspector", inspector,
             {.reply_text = "the overview: items analysed, threads with their main concepts, top concepts, feedback, "
                            "whether a rebuild would help, the budget"});
  router.get("/api/kg/entity-annotations/{content_type}/{content_id}", entity_annotations,
             {.reply_text = "{\"annotations\": one per entity of the item found in enough items}"});
  // Adds the entity context routes to the same router, so a caller of add_kg_routes gets them
  // without a second call. They are registered last, after the patterns above.
  add_kg_entity_context_routes(router);
}

}  // namespace zoral::routers
