// The actions route set. Every cloud failure but the list's answers with the error's message, as
// 404 or 422 when the cloud said so and 502 otherwise; the list falls back to the cache inside
// its service.
#include "routers/actions.hpp"

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "models/ai/actions.hpp"
#include "routers/cloud_failure.hpp"
#include "routers/route_doc.hpp"
#include "services/ai/actions.hpp"

namespace zoral::routers {
namespace {

namespace actions = services::ai;

// The service's reply, or the cloud error's message with its status (cloud_failure.hpp).
template <class Call>
http::Response actions_cloud_reply(Call call) {
  // The try covers opening the connection, obtaining the client and the call itself, but it turns
  // only ProxyError into an HTTP error; any other exception passes through unchanged. The
  // connection is a temporary of the return statement, so it lives until the reply has been built.
  try {
    return http::Response::json_ordered(call(*database::get_connection(), ai::get_proxy_client()));
  } catch (const ai::ProxyError& error) {
    throw cloud_failure(error);
  }
}

// Stays outside actions_cloud_reply because the service answers from the cache when the cloud
// fails. A ProxyError that did escape it would not be given a status here.
http::Response list_actions(http::Request&) {
  auto connection = database::get_connection();
  return http::Response::json_ordered(actions::list_actions(*connection, ai::get_proxy_client()));
}

// The body is parsed before the wrapper runs, so a malformed one is refused before a connection is
// opened or the cloud is called. The update and topic handlers keep the same order.
http::Response create(http::Request& request) {
  const auto create = models::ai::ActionCreate::parse(request.json_body());
  return actions_cloud_reply([&](database::Connection& connection, ai::ProxyClient& client) {
    // Besides the open connection, the service receives a factory with which it can obtain another
    // one itself. The factory captures nothing, so it does not depend on this handler's locals,
    // whereas the outer lambda borrows them and must run before the handler returns.
    return actions::create_action(connection, client, create, [] { return database::get_connection(); });
  });
}

http::Response update(http::Request& request) {
  const auto update = models::ai::ActionUpdate::parse(request.json_body());
  return actions_cloud_reply([&](database::Connection& connection, ai::ProxyClient& client) {
    return actions::update_action(connection, client, request.param("action_id"), update);
  });
}

http::Response remove(http::Request& request) {
  return actions_cloud_reply([&](database::Connection& connection, ai::ProxyClient& client) {
    return actions::delete_action(connection, client, request.param("action_id"));
  });
}

// No wanted state is sent: the handler passes on only the id, so the caller learns the outcome
// from the reply.
http::Response toggle(http::Request& request) {
  return actions_cloud_reply([&](database::Connection& connection, ai::ProxyClient& client) {
    return actions::toggle_action(connection, client, request.param("action_id"));
  });
}

http::Response parse_topic(http::Request& request) {
  const auto parse = models::ai::ParseTopicRequest::parse(request.json_body());
  return actions_cloud_reply([&](database::Connection& connection, ai::ProxyClient& client) {
    return actions::parse_action_topic(connection, client, parse.user_text);
  });
}

}  // namespace

void add_action_routes(http::Router& router) {
  const char* cloud_reply = "the cloud service's reply";
  router.get("/api/actions", list_actions,
             {.reply_text = "the cloud service's {\"actions\": [...]}, each with its stored search queries; offline the "
                            "stored actions with \"_offline\": true"});
  router.post("/api/actions", create,
              {.body = body_of<models::ai::ActionCreate>, .reply_text = cloud_reply, .errors = {404, 502}});
  // Has the same number of segments as /api/actions/{action_id}, but that pattern is registered
  // only for PUT and DELETE, so no other POST route here competes for this path.
  router.post("/api/actions/parse-topic", parse_topic,
              {.body = body_of<models::ai::ParseTopicRequest>, .reply_text = cloud_reply, .errors = {404, 502}});
  router.put("/api/actions/{action_id}", update,
             {.body = body_of<models::ai::ActionUpdate>, .reply_text = cloud_reply, .errors = {404, 502}});
  // Delete and toggle take no body, yet 422 is listed for them because a validation refusal from
  // the cloud still reaches the caller through cloud_failure.
  router.del("/api/actions/{action_id}", remove, {.reply_text = cloud_reply, .errors = {404, 422, 502}});
  router.patch("/api/actions/{action_id}/toggle", toggle, {.reply_text = cloud_reply, .errors = {404, 422, 502}});
}

}  // namespace zoral::routers
