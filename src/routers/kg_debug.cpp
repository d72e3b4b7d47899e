// The developer route set; the fixed trigger path is registered before the phase parameter.
#include "routers/kg_debug.hpp"

#include "database/connection.hpp"
#include "http/query.hpp"
#include "models/kg/debug.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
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
  // The service function is a template argument, so each one yields a plain function of the
  // Response(Request&) form that the other handlers have, with nothing captured. The request is
  // ignored: this suits only reads that need nothing but the connection. A read with a parameter
  // needs a handler of its own, like those below.
  auto connection = database::get_connection();
  return Response::json_ordered(Read(*connection));
}

Response debug_entities(Request& request) {
  // Filter, sort, order and page bounds are all settled here, before a connection is taken.
  // According to the route's text an unknown sort is no error but falls back to mention_count, and
  // an order other than asc means descending.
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
  // An item is named by its content type and id together. Here and in similar_embeddings the pair
  // comes from the query string, in reembed from a JSON body, but the resulting key is the same
  // type.
  const auto item = kg_records::ContentItemKey::from_query(request);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_content_entities(*connection, item));
}

Response similar_embeddings(Request& request) {
  const auto item = kg_records::ContentItemKey::from_query(request);
  // The lower bound matters for the cast below: a negative number turned into std::size_t would
  // become a huge count.
  const auto top_k = http::query_int(request, "top_k", 10, 1, 50);
  auto connection = database::get_connection();
  // The 404 is about the embedding, not the item: an item that exists but has not been embedded
  // yet gets it as well.
  return Response::json_ordered(
      found_or_404(debug::debug_similar_embeddings(*connection, item, static_cast<std::size_t>(top_k)),
                   "No embedding found for this content item"));
}

Response debug_feedback(Request& request) {
  // The numbers are the default, the lowest and the highest value; the route's text repeats them
  // and has to be changed with them. The same goes for the days of the budget route.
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
  // The phase is handed over unchecked; the service decides which names it knows and returns an
  // empty reply for the others.
  auto reply = debug::debug_trigger_phase(*connection, phase);
  // For the phase "foo" the text reads "Unknown phase: foo. Use: entities, embeddings, leiden".
  // The names are written out by hand here and again in the route's text, so a new phase has to be
  // added in both. Throwing here is also what makes the dereference below valid.
  if (!reply) throw http::HttpError(400, "Unknown phase: " + phase + ". Use: entities, embeddings, leiden");
  return Response::json_ordered(*reply);
}

Response leiden_rerun(Request& request) {
  // The body is optional: none asks for the adaptive resolution.
  const auto body = request.body.empty() ? http::Json::object() : request.json_body();
  // The empty object goes through the same parser as a real body, so the defaults are settled in
  // one place. A body that is present must still be valid JSON; only a missing one is replaced.
  const auto rerun = kg_records::LeidenRerunRequest::parse(body);
  auto connection = database::get_connection();
  return Response::json_ordered(debug::debug_leiden_rerun(*connection, rerun));
}

}  // namespace

// Binds the developer routes under /api/kg/debug. The inspecting routes are GET, and the three
// that start work (re-embedding, a phase, a community run) are POST, so opening an address in a
// browser does not set one off.
void add_kg_debug_routes(http::Router& router) {
  // The pair of required parameters that names an item, kept once for the two routes that take it.
  // The last value marks each as required; the null stands where other parameters have their
  // explanation.
  const std::vector<http::QueryParam> item = {{"content_type", "string", nullptr, true},
                                              {"content_id", "string", nullptr, true}};
  router.get("/api/kg/debug/runner-state", read_route<debug::debug_runner_state>,
             {.reply_text = "the graph runner's state"});
  router.get("/api/kg/debug/health", read_route<debug::debug_health>,
             {.reply_text = "the health of the graph's facilities"});
  router.get("/api/kg/debug/entities", debug_entities,
             {.query = {{"entity_type"},
                        {"source"},
                        {"sort", "string",
                         "name, confidence, last_seen_at, first_seen_at or mention_count (default and otherwise)"},
                        {"order", "string", "asc; anything else descending"},
                        {"limit", "integer", "1 to 1000, default 100"},
                        {"offset", "integer", "at least 0, default 0"}},
              .reply_text = "one page of entities",
              .errors = {422}});
  router.get("/api/kg/debug/entities/{entity_id}", debug_entity_detail,
             {.reply_text = "the entity with everything stored of it", .errors = {404}});
  router.get("/api/kg/debug/threads", debug_threads,
             {.query = {{"status", "string", "absent: every status"}, {"limit", "integer", "1 to 200, default 50"}},
              .reply_text = "the threads",
              .errors = {422}});
  router.get("/api/kg/debug/threads/{thread_id}", debug_thread_detail,
             {.reply_text = "the thread with everything stored of it", .errors = {404}});
  router.get("/api/kg/debug/cooccurrence-graph", cooccurrence_graph,
             {.query = {{"min_evidence", "integer", "at least 1, default 1"},
                        {"entity_types", "string", "comma-separated; absent: every type"}},
              .reply_text = "the co-occurrence graph's entities and edges",
              .errors = {422}});
  router.get("/api/kg/debug/content-entities", content_entities,
             {.query = item, .reply_text = "the entities of the item", .errors = {422}});
  // Takes the shared pair element by element because a third parameter joins it in the same list.
  // The 404 comes from an item without an embedding, the 422 from refused parameters.
  router.get("/api/kg/debug/embeddings/similar", similar_embeddings,
             {.query = {item[0], item[1], {"top_k", "integer", "1 to 50, default 10"}},
              .reply_text = "the stored chunks most similar to the item's",
              .errors = {404, 422}});
  router.get("/api/kg/debug/mega-thread-check", read_route<debug::debug_mega_thread_check>,
             {.reply_text = "whether one thread holds too much of the graph"});
  router.get("/api/kg/debug/feedback", debug_feedback,
             {.query = {{"limit", "integer", "1 to 200, default 50"}}, .reply_text = "the feedback log", .errors = {422}});
  router.get("/api/kg/debug/budget", budget,
             {.query = {{"days", "integer", "1 to 30, default 7"}}, .reply_text = "the AI budget of each day", .errors = {422}});
  router.get("/api/kg/debug/processing-state", read_route<debug::debug_processing_state>,
             {.reply_text = "what the runner has processed and what waits"});
  // Must stay above the next route, whose pattern also fits this path: "reembed" would be taken as
  // the name of a phase and the body with the item's key would go unread.
  router.post("/api/kg/debug/trigger/reembed", reembed,
              {.body = body_of<kg_records::ContentItemKey>, .reply_text = "the re-embedding's outcome"});
  router.post("/api/kg/debug/trigger/{phase}", trigger_phase,
              {.reply_text = "the outcome of the phase (entities, embeddings or leiden)", .errors = {400}});
  // Here leaving out the body is allowed, so the text says what an empty one means; the handler
  // turns it into an empty object before parsing.
  router.post("/api/kg/debug/leiden-rerun", leiden_rerun,
              {.body = body_of<kg_records::LeidenRerunRequest>,
               .reply_text = "the community run applied to threads (an empty body: the adaptive resolution)"});
}

}  // namespace zoral::routers
