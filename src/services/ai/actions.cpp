// The actions routes' work: cloud call first, cache written only after it succeeded, the offline
// list from the cache, and the initial context push on a daemon thread.
// Touches the actions and action_context_push_log tables and, through the client, the cloud.
#include "services/ai/actions.hpp"

#include "log/log.hpp"
#include "models/ai/cloud_object.hpp"
#include "runtime/startup_threads.hpp"
#include "services/ai/action_context.hpp"
#include "services/settings/ai_settings.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using models::ai::any_member;
using models::ai::integer_member;
using models::ai::text_member;

// Each change goes to the cloud first, and the local tables follow from its reply, so a cloud call
// that throws leaves them as they were. Listing refreshes the cache from the reply and falls back
// to the cache when the client reports an error. Search queries flow both ways: the cache keeps
// them when a reply has none, and the list puts them back into such a reply. Saved content leaves
// through two paths, the push after a creation and the parsing of a topic, and both ask the AI
// setting first.
constexpr const char* kDefaultUpdatedAt = "1970-01-01T00:00:00Z";

auto actions_logger() { return log::get("zoral.services.ai.actions"); }

// The cached search queries of `action_id`, when the cache holds a non-empty list.
std::optional<CloudJson> cached_search_queries(Connection& connection, const std::string& action_id) {
  const auto row = connection.query_one("SELECT search_queries FROM actions WHERE id = ?", {action_id});
  if (!row) return std::nullopt;
  CloudJson queries = models::ai::parse_json_list((*row)["search_queries"]);
  // An empty list counts as no answer, so the caller leaves the action's own value untouched.
  if (queries.empty()) return std::nullopt;
  return queries;
}

// Missing, null, an empty array and an empty string all mean that the action came without queries.
bool lacks_search_queries(const CloudJson& action) {
  const auto it = action.find("search_queries");
  return it == action.end() || it->is_null() || (it->is_array() && it->empty()) ||
         (it->is_string() && it->get_ref<const std::string&>().empty());
}

void push_initial_context(const database::ConnectionFactory& connect, zoral::ai::ProxyClient& client,
                          const std::string& action_id, const std::string& topic_query,
                          const std::vector<std::string>& focus_areas) {
  try {
    // Opened on the daemon's own thread through the factory, since the request's connection
    // belongs to the caller and may be gone by now.
    auto connection = connect();
    const auto snapshot = build_kg_context(*connection, topic_query, focus_areas);
    // Given up before the cloud call, so a slow upload does not hold a database connection that a
    // shut-down waits to see closed.
    connection.reset();
    client.push_action_context(action_id, snapshot.text, snapshot.summary);
    actions_logger()->info("Pushed initial context for action '{}'", action_id);
  } catch (const std::exception& error) {
    actions_logger()->warn("Initial context push failed for {}: {}", action_id, error.what());
  }
}

}  // namespace

bool content_sharing_enabled(Connection& connection) {
  return settings::is_feature_enabled(settings::get_ai_settings(connection), "ai_enabled");
}

void cache_action(Connection& connection, const CloudJson& action) {
  const auto id = text_member(action, "id");
  // The id is the key of the upsert; without one there is no row to match, so the action is
  // skipped with a warning and the caller goes on.
  if (!id || id->empty()) {
    actions_logger()->warn("An action without an id was not cached");
    return;
  }
  const auto created_at = text_member(action, "created_at");
  database::Transaction transaction(connection);
  // A known id has its columns overwritten, except that an empty list of search queries keeps the
  // stored one: with ["a"] cached and '[]' arriving, ["a"] stays. list_actions relies on this. The
  // update time falls back to the creation time, then to the fixed 1970 default.
  connection.execute(
      "INSERT INTO actions (id, type, topic_label, topic_query, instructions, focus_areas, search_queries,"
      " frequency, day_of_week, time_of_day, timezone, status, next_run_at, last_run_at, created_at, updated_at)"
      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
      " ON CONFLICT (id) DO UPDATE SET type = excluded.type, topic_label = excluded.topic_label,"
      " topic_query = excluded.topic_query, instructions = excluded.instructions,"
      " focus_areas = excluded.focus_areas,"
      " search_queries = CASE WHEN excluded.search_queries = '[]' THEN actions.search_queries"
      " ELSE excluded.search_queries END,"
      " frequency = excluded.frequency, day_of_week = excluded.day_of_week, time_of_day = excluded.time_of_day,"
      " timezone = excluded.timezone, status = excluded.status, next_run_at = excluded.next_run_at,"
      " last_run_at = excluded.last_run_at, created_at = excluded.created_at, updated_at = excluded.updated_at",
      {*id, text_member(action, "type").value_or("topic_digest"), text_member(action, "topic_label").value_or(""),
       text_member(action, "topic_query"), text_member(action, "instructions"),
       models::ai::normalise_json_list(any_member(action, "focus_areas")),
       models::ai::normalise_json_list(any_member(action, "search_queries")),
       text_member(action, "frequency").value_or("weekly"), integer_member(action, "day_of_week"),
       text_member(action, "time_of_day").value_or("09:00"), text_member(action, "timezone").value_or("UTC"),
       text_member(action, "status").value_or("active"), text_member(action, "next_run_at"),
       text_member(action, "last_run_at"), created_at,
       text_member(action, "updated_at").value_or(created_at.value_or(kDefaultUpdatedAt))});
  transaction.commit();
}

CloudJson offline_actions_reply(Connection& connection) {
  CloudJson actions = CloudJson::array();
  for (const auto& row : connection.query("SELECT * FROM actions ORDER BY created_at DESC"))
    actions.push_back(models::ai::cached_action_json(row));
  // The extra `_offline` member lets the receiver tell cached actions from a live reply of the
  // same shape.
  return {{"actions", std::move(actions)}, {"_offline", true}};
}

CloudJson list_actions(Connection& connection, zoral::ai::ProxyClient& client) {
  CloudJson reply;
  try {
    reply = client.list_actions();
  } catch (const zoral::ai::ProxyError& error) {
    actions_logger()->warn("Failed to fetch actions from server: {}", error.what());
    return offline_actions_reply(connection);
  }
  auto actions = reply.find("actions");
  // A reply without an array of actions is passed on unchanged and the cache is not touched.
  if (actions == reply.end() || !actions->is_array()) return reply;
  // All actions are cached before any is completed. Caching an action without queries does not
  // erase the stored ones, so the second loop can still read them back. Entries that are not
  // objects are skipped by both loops but stay in the reply.
  for (const auto& action : *actions)
    if (action.is_object()) cache_action(connection, action);
  for (auto& action : *actions) {
    if (!action.is_object() || !lacks_search_queries(action)) continue;
    const auto id = text_member(action, "id");
    if (!id) continue;
    if (auto queries = cached_search_queries(connection, *id)) action["search_queries"] = std::move(*queries);
  }
  return reply;
}

CloudJson create_action(Connection& connection, zoral::ai::ProxyClient& client,
                        const models::ai::ActionCreate& create, database::ConnectionFactory push_connection) {
  CloudJson reply = client.create_action(create.cloud_body());
  // The queries sent with the creation replace those of the reply before it is cached, so the
  // cache and the answer hold the same list.
  if (!create.search_queries.empty()) reply["search_queries"] = create.search_queries;
  cache_action(connection, reply);
  const auto action_id = text_member(reply, "id");
  // The push needs a topic to search for and an id to attach the context to; without either the
  // creation is already complete.
  if (!create.topic_query || create.topic_query->empty() || !action_id) return reply;
  if (!content_sharing_enabled(connection)) {
    actions_logger()->debug("AI is switched off: no initial context push for action '{}'", *action_id);
    return reply;
  }
  // The thread may outlive this request, so the id, topic and areas are copied into it. The client
  // is captured as a plain pointer and must live until the daemon has ended. The reply does not
  // wait for the push, whose failure is only logged.
  runtime::launch_daemon("Initial context push", [connect = std::move(push_connection), client = &client,
                                                  id = *action_id, topic = *create.topic_query,
                                                  areas = create.focus_areas] {
    push_initial_context(connect, *client, id, topic, areas);
  });
  return reply;
}

CloudJson update_action(Connection& connection, zoral::ai::ProxyClient& client, const std::string& action_id,
                        const models::ai::ActionUpdate& update) {
  CloudJson reply = client.update_action(action_id, update.cloud_body());
  // What is cached is the cloud's reply and not the requested change, so values the cloud adjusted
  // are the ones stored.
  cache_action(connection, reply);
  return reply;
}

CloudJson delete_action(Connection& connection, zoral::ai::ProxyClient& client, const std::string& action_id) {
  CloudJson reply;
  try {
    reply = client.delete_action(action_id);
  } catch (const zoral::ai::ProxyError& error) {
    actions_logger()->warn("Server delete action '{}' failed: {}", action_id, error.what());
    // Passed on after logging, which skips the deletes below: the action stays in the cache while
    // the cloud may still have it.
    throw;
  }
  actions_logger()->info("Server delete action '{}' answered: {}", action_id, reply.dump());
  // One transaction for both tables, so an action's push log is not left behind by a failure
  // between the two deletes.
  database::Transaction transaction(connection);
  connection.execute("DELETE FROM actions WHERE id = ?", {action_id});
  connection.execute("DELETE FROM action_context_push_log WHERE action_id = ?", {action_id});
  transaction.commit();
  return reply;
}

CloudJson toggle_action(Connection& connection, zoral::ai::ProxyClient& client, const std::string& action_id) {
  CloudJson reply = client.toggle_action(action_id);
  // The new status is taken from the reply rather than worked out by flipping the stored one.
  // Without a status in the reply the cached row stays as it is.
  if (const auto status = text_member(reply, "status")) {
    database::Transaction transaction(connection);
    connection.execute("UPDATE actions SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                       {*status, action_id});
    transaction.commit();
  }
  return reply;
}

CloudJson parse_action_topic(Connection& connection, zoral::ai::ProxyClient& client, const std::string& user_text) {
  // Stays null when sharing is off, when nothing was found and when building fails; the topic is
  // then parsed from the user's text alone.
  CloudJson context = nullptr;
  try {
    if (content_sharing_enabled(connection)) {
      const auto snapshot = build_kg_context(connection, user_text, {});
      if (!snapshot.text.empty() && snapshot.text != kNoContextText) context = snapshot.text;
    }
  } catch (const std::exception& error) {
    actions_logger()->debug("Context for the topic could not be built: {}", error.what());
  }
  return client.parse_action_topic(user_text, context);
}

}  // namespace zoral::services::ai
