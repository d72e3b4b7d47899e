// Actions: the cloud service's recurring jobs forwarded from the actions routes, the local cache
// of every action seen (the offline list), and the initial context push after a create. Owns the
// SQL of the actions and action_context_push_log tables; raises ai::ProxyError for the routes.
#pragma once

#include <string>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "models/ai/actions.hpp"

namespace zoral::services::ai {

using models::ai::CloudJson;

// Writes one action object of the cloud service into the cache and commits: every column
// replaced, but search_queries kept when the new value is "[]". An object without an id is
// not cached (a warning).
void cache_action(database::Connection& connection, const CloudJson& action);
// {actions: every cached row, newest created_at first, _offline: true}.
CloudJson offline_actions_reply(database::Connection& connection);

// The cloud's list, each action cached and completed with its cached search queries; the offline
// reply when the cloud call fails.
CloudJson list_actions(database::Connection& connection, zoral::ai::ProxyClient& client);
// The cloud's created action, with the request's search queries when it has any, cached. With a
// topic query (and ai_enabled on), the initial context push follows on a daemon thread of its
// own, over a connection from `push_connection` and `client`, which must outlive it (the
// process-wide ones do); its failure is only logged.
CloudJson create_action(database::Connection& connection, zoral::ai::ProxyClient& client,
                        const models::ai::ActionCreate& create, database::ConnectionFactory push_connection);
CloudJson update_action(database::Connection& connection, zoral::ai::ProxyClient& client,
                        const std::string& action_id, const models::ai::ActionUpdate& update);
// Removes the cached row and its push-log row once the cloud accepted the delete.
CloudJson delete_action(database::Connection& connection, zoral::ai::ProxyClient& client,
                        const std::string& action_id);
// Writes the reply's status (with the current time) into the cached row when the reply has one.
CloudJson toggle_action(database::Connection& connection, zoral::ai::ProxyClient& client,
                        const std::string& action_id);
// Sends the user's text with the context built from it, or alone when the context finds nothing,
// fails, or while ai_enabled is off.
CloudJson parse_action_topic(database::Connection& connection, zoral::ai::ProxyClient& client,
                             const std::string& user_text);

// False while the user has switched off sending content to the cloud's models (ai_enabled).
bool content_sharing_enabled(database::Connection& connection);

}  // namespace zoral::services::ai
