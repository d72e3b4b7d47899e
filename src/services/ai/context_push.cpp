// The scheduled context pushes: which cached actions are due, the push with its log row, and
// the service that runs the check every half hour.
#include "services/ai/context_push.hpp"


#include "log/log.hpp"
#include "models/ai/actions.hpp"
#include "runtime/slot.hpp"
#include "services/ai/action_context.hpp"
#include "services/ai/actions.hpp"
#include "utils/stored_time.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::ai {
namespace {

using database::Connection;
using namespace std::chrono_literals;

// Finds the cached active actions whose next run is near and sends the cloud a context built from
// each one's topic. A pass opens one connection and hands it to push_due_contexts, which asks
// is_due about each action and lets push_context build, send and record. The log row is written
// after the send and holds the run time it was made for; it is what keeps later passes from
// repeating the push, and a changed run time makes the action eligible again.
auto context_push_logger() { return log::get("zoral.services.ai.context_push"); }

constinit runtime::Slot<ActionContextPushService> context_push_slot;

// Falls back to the id when the label is null or empty, so log messages can name the action either
// way.
std::string label_of(const database::Row& action) {
  const auto label = action.text("topic_label");
  return label && !label->empty() ? *label : action["id"].as_text();
}

// The run's instant; a time without offset counts as UTC.
std::optional<std::chrono::system_clock::time_point> run_instant(const std::string& next_run_at) {
  return utils::stored_instant(next_run_at, utils::Offsetless::utc);
}

// Compares the run time as text, not as an instant, so the same moment written in another form
// counts as a new run. For an action without a log row both log columns are null and the answer is
// false.
bool already_pushed(const database::Row& action, const std::string& next_run_at) {
  return action.text("next_run_target") == next_run_at && !action.text("last_pushed_at").value_or("").empty();
}

// True when the action is due; throws for an unreadable run time.
bool is_due(const database::Row& action, std::chrono::system_clock::time_point now) {
  const std::string next_run_at = action["next_run_at"].as_text();
  // Tested before the time is parsed, so an action without a topic query or already pushed for is
  // passed over quietly even if its run time is unreadable.
  if (action.text("topic_query").value_or("").empty() || already_pushed(action, next_run_at)) return false;
  const auto run = run_instant(next_run_at);
  if (!run) throw std::invalid_argument("unreadable next_run_at '" + next_run_at + "'");
  const auto ahead = *run - now;
  // At 08:00, a run at 09:00 sharp is too close, one at 09:01 is due, one at 08:00 tomorrow is
  // still due and one at 08:01 tomorrow must wait. A run in the past gives a negative distance and
  // is not due.
  return ahead > 1h && ahead <= 24h;
}

void push_context(Connection& connection, zoral::ai::ProxyClient& client, const database::Row& action) {
  const std::string id = action["id"].as_text();
  const auto snapshot = build_kg_context(connection, action["topic_query"].as_text(),
                                         models::ai::json_list_texts(action["focus_areas"]));
  // Sent before the transaction opens, so no transaction spans the network call and a failed send
  // writes no row. If the write below fails instead, the context has gone out and may be sent
  // again.
  client.push_action_context(id, snapshot.text, snapshot.summary);
  database::Transaction transaction(connection);
  // next_run_at is stored exactly as read, because already_pushed compares the two texts for
  // equality.
  connection.execute(
      "INSERT OR REPLACE INTO action_context_push_log (action_id, last_pushed_at, next_run_target)"
      " VALUES (?, CURRENT_TIMESTAMP, ?)",
      {id, action["next_run_at"]});
  transaction.commit();
  context_push_logger()->info("Pushed context for action '{}'", label_of(action));
}

}  // namespace

int push_due_contexts(Connection& connection, zoral::ai::ProxyClient& client,
                      std::chrono::system_clock::time_point now) {
  if (!content_sharing_enabled(connection)) {
    context_push_logger()->debug("AI is switched off: no context pushes");
    return 0;
  }
  // The LEFT JOIN keeps actions that have no log row yet. Null run times are filtered here, so
  // is_due has a value to read.
  const auto actions = connection.query(
      "SELECT a.id, a.topic_label, a.topic_query, a.focus_areas, a.next_run_at, l.last_pushed_at, l.next_run_target"
      " FROM actions AS a LEFT JOIN action_context_push_log AS l ON l.action_id = a.id"
      " WHERE a.status = 'active' AND a.next_run_at IS NOT NULL");
  int pushed = 0;
  for (const auto& action : actions) {
    // The try sits inside the loop and also covers is_due, so an unreadable run time costs only
    // its own action.
    try {
      if (!is_due(action, now)) continue;
      push_context(connection, client, action);
      ++pushed;
    } catch (const std::exception& error) {
      context_push_logger()->warn("Context push for action '{}' failed: {}", label_of(action), error.what());
    }
  }
  return pushed;
}

ActionContextPushService::ActionContextPushService(database::ConnectionFactory factory, Options options)
    : PeriodicService(options.schedule,
                      {"zoral.services.ai.context_push",
                       runtime::started_with_interval("Action context push service", options.schedule),
                       "Action context push service stopped", "Context push check failed"}),
      factory_(std::move(factory)),
      clock_(std::move(options.clock)) {}

// The same connection serves all pushes of the pass, and one reading of the clock decides for all
// actions.
void ActionContextPushService::run_pass() {
  auto connection = factory_();
  push_due_contexts(*connection, zoral::ai::get_proxy_client(), clock_());
}

std::shared_ptr<ActionContextPushService> init_context_push_service(database::ConnectionFactory factory,
                                                                    ActionContextPushService::Options options) {
  auto service = std::make_shared<ActionContextPushService>(std::move(factory), std::move(options));
  context_push_slot.install(service);
  return service;
}

std::shared_ptr<ActionContextPushService> get_context_push_service() { return context_push_slot.get(); }

}  // namespace zoral::services::ai
