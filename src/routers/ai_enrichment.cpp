// Enrichment and suggestion routes. Each handler opens its own connection; the SQL is in the services.
#include "routers/ai_enrichment.hpp"

#include "database/connection.hpp"
#include "models/ai/suggestions.hpp"
#include "routers/route_doc.hpp"
#include "services/ai/enrichment.hpp"
#include "services/ai/suggestions.hpp"

namespace zoral::routers {
namespace {

using EnrichOperation = services::ai::EnrichmentResult (*)(database::Connection&, const std::string&);

// The operation's result mapping, success or failure alike, is the reply.
http::Handler enrich_route(EnrichOperation enrich, const char* id_param) {
  // The handler outlives this call, so it captures both pointers by value. id_param is not copied
  // as text: it must point to storage that lasts as long as the router, which the string literals
  // passed below do. It must also match the placeholder in the route's path.
  return [enrich, id_param](http::Request& request) {
    auto connection = database::get_connection();
    return http::Response::json_ordered(enrich(*connection, request.param(id_param)));
  };
}

http::Response pending_suggestions(http::Request& request) {
  auto connection = database::get_connection();
  // The flag travels with the list so that an empty list can be read two ways: enriched with
  // nothing left pending, or never enriched at all.
  const auto pending =
      services::ai::get_pending_suggestions(*connection, request.param("entity_type"), request.param("entity_id"));
  return http::Response::json_ordered(
      models::ai::pending_suggestions_response(pending.suggestions, pending.has_been_enriched));
}

http::Response suggestion_action(http::Request& request) {
  const auto action = models::ai::SuggestionAction::parse(request.json_body());
  auto connection = database::get_connection();
  // Two refusals leave this block. A false result means the suggestion does not exist and gives
  // 404; that HttpError is thrown inside the try but passes the catch, which takes only
  // InvalidSuggestionValue. A value that cannot be applied gives 422 with the service's message.
  try {
    if (!services::ai::act_on_suggestion(*connection, request.param("suggestion_id"), action))
      throw http::HttpError(404, "Suggestion not found");
  } catch (const services::ai::InvalidSuggestionValue& error) {
    throw http::HttpError(422, error.what());
  }
  return http::Response::json({{"success", true}});
}

}  // namespace

void add_ai_enrichment_routes(http::Router& router) {
  // One description serves the three enrichment routes, since they share a handler shape and
  // differ only in the operation and the id's name.
  const http::RouteDoc enrich = {
      .reply_text = "{\"skipped\", \"reason\"}, {\"error\"} (with \"access_denied\" or \"usage_limit\" for those "
                    "refusals), or {\"success\", \"suggestions_created\", \"auto_applied\", \"tokens_used\"}"};
  router.post("/api/ai/enrich/note/{note_id}", enrich_route(services::ai::enrich_note, "note_id"), enrich);
  router.post("/api/ai/enrich/read/{read_id}", enrich_route(services::ai::enrich_read, "read_id"), enrich);
  router.post("/api/ai/enrich/find/{find_id}", enrich_route(services::ai::enrich_find, "find_id"), enrich);
  router.get("/api/ai/suggestions/{entity_type}/{entity_id}", pending_suggestions,
             {.reply_text = "{\"suggestions\": [{\"id\", \"type\", \"value\", \"status\", \"created_at\"}], "
                            "\"has_been_enriched\"}"});
  router.post("/api/ai/suggestions/{suggestion_id}/action", suggestion_action,
              {.body_text = "{\"action\": \"accept\" or \"dismiss\" (required), \"auto_apply_future\": boolean or "
                            "null}",
               .reply_text = kSuccessReply,
               .errors = {404}});
}

}  // namespace zoral::routers
