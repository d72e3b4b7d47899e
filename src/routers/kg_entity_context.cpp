// The entity-context routes: the panel reads only; the summary maps each refusal of the service
// and of the cloud service to its status.
#include "routers/kg_entity_context.hpp"

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "routers/found.hpp"
#include "routers/route_doc.hpp"
#include "services/graph/entity_context.hpp"

namespace zoral::routers {
namespace {

namespace context = services::graph;
// Used by the panel route alone; the summary's 404 carries the refusal's own text instead.
constexpr const char* kEntityNotFound = "Entity not found";
constexpr const char* kUsageLimit = "AI usage limit reached";

// The switch has no default, so a compiler with switch warnings can point out a reason added later
// without a status. The 500 after it answers a value outside the four cases.
int refusal_status(context::SummaryRefused::Reason reason) {
  using Reason = context::SummaryRefused::Reason;
  switch (reason) {
    case Reason::entity_not_found:
      return 404;
    case Reason::no_items:
      return 400;
    case Reason::cloud_off:
      return 409;
    case Reason::budget_spent:
      return 429;
  }
  return 500;
}

http::Response entity_context(http::Request& request) {
  auto connection = database::get_connection();
  return http::Response::json_ordered(
      found_or_404(context::get_entity_context(*connection, request.param("entity_id")), kEntityNotFound));
}

// The connection is opened before the try block, so a failure to open it is not mapped to a
// summary status and leaves the handler as it is.
http::Response entity_summary(http::Request& request) {
  auto connection = database::get_connection();
  try {
    return http::Response::json_ordered(
        context::summarize_entity_on_request(*connection, ai::get_proxy_client(), request.param("entity_id")));
  } catch (const context::SummaryRefused& refused) {
    // The refusal's text goes out with the status, so budget_spent and a limit reported by the
    // proxy client share 429 but can differ in wording.
    throw http::HttpError(refusal_status(refused.reason()), refused.what());
  } catch (const ai::ProxyUsageLimitError&) {
    // Handlers are tried from top to bottom. This one has to stand before ProxyError: if the limit
    // error derives from it, the reverse order would turn the 429 into a 500.
    throw http::HttpError(429, kUsageLimit);
  } catch (const ai::ProxyError& error) {
    throw http::HttpError(500, std::string("Failed to generate summary: ") + error.what());
  }
}

}  // namespace

void add_kg_entity_context_routes(http::Router& router) {
  router.get("/api/kg/entity-context/{entity_id}", entity_context,
             {.reply_text = "the entity, its 20 latest items with titles, their count per type, its active threads and "
                            "the summary cached for the present community run (else null)",
              .errors = {404}});
  router.post("/api/kg/entity-context/{entity_id}/summary", entity_summary,
              {.reply_text = "the entity's fresh summary", .errors = {400, 404, 409, 429, 500}});
}

}  // namespace zoral::routers
