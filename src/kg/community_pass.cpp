// The community pass and the unnamed-thread sweep (see community_pass.hpp).
#include "kg/community_pass.hpp"

#include <algorithm>

#include "kg/retry_service.hpp"
#include "kg/state.hpp"
#include "kg/thread_naming.hpp"
#include "log/log.hpp"

namespace zoral::kg {
namespace {

// Turns detected communities into thread changes under one process-wide lock and one transaction,
// then names the threads that ask for it once both are released. A second path gathers active
// threads that still lack a name, so that naming can be tried again without a new detection.
auto community_pass_logger() { return log::get("zoral.kg"); }

std::size_t count_actions(const std::vector<ThreadAction>& actions, std::string_view kind) {
  return static_cast<std::size_t>(std::ranges::count(actions, kind, &ThreadAction::action));
}

}  // namespace

// The caller must keep the returned lock, as dropping it unlocks at once. The mutex is not
// recursive, so code already holding it must not call run_community_pass.
std::unique_lock<std::mutex> lock_community_pass() {
  static std::mutex pass_mutex;
  return std::unique_lock(pass_mutex);
}

std::vector<ThreadAction> apply_communities(database::Connection& connection, LeidenResult& detected) {
  if (!detected.hub_entities.empty())
    assign_hub_entities_to_threads(connection, detected.communities, detected.hub_entities);
  auto actions = reconcile_communities(connection, detected.communities);
  apply_thread_actions(connection, actions);
  // SQLite's "now" is UTC, which is how should_run_leiden reads the stored time.
  const auto now = connection.query_one("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now') AS now");
  set_state_value(connection, LEIDEN_LAST_RUN_KEY, (*now)["now"].as_text());
  return actions;
}

CommunityPassReport run_community_pass(database::Connection& connection, const database::ConnectionFactory& factory,
                                       const LeidenOptions& options) {
  std::vector<ThreadAction> actions;
  CommunityPassReport report;
  {
    // Declared before the transaction and so destroyed after it: the next pass cannot enter until
    // this one has committed or been abandoned.
    const auto pass = lock_community_pass();
    database::Transaction transaction(connection);
    auto result = run_leiden(connection, options);
    // Leaves before the commit, so the last run time does not move and the trigger keeps counting
    // from the earlier run.
    if (result.communities.empty()) return report;
    actions = apply_communities(connection, result);
    transaction.commit();
    report.communities = result.communities.size();
  }
  report.created = count_actions(actions, "create");
  report.archived = count_actions(actions, "archive");
  // Counts requests of any action kind, so a created thread that asks for a name is in both
  // figures. It is taken before naming runs and does not tell how many names succeeded.
  report.named = static_cast<std::size_t>(std::ranges::count(actions, true, &ThreadAction::needs_naming));
  name_threads_needing_naming(connection, actions, factory);
  community_pass_logger()->info("Leiden cycle: {} communities, {} new threads, {} archived, {} named", report.communities,
                 report.created, report.archived, report.named);
  return report;
}

std::vector<ThreadAction> unnamed_thread_actions(database::Connection& connection) {
  const auto retries = get_kg_retry_service();
  std::vector<ThreadAction> actions;
  for (const auto& row : connection.query(
           "SELECT id FROM kg_threads WHERE status = 'active' AND name = ? AND naming_retry_count <= ?"
           " ORDER BY created_at, rowid",
           {UNNAMED_THREAD, MAX_RETRY_ATTEMPTS})) {
    const auto& id = row["id"].as_text();
    // Without a retry service, every thread the query returns gets an action.
    if (!retries || !retries->thread_naming_pending(id)) actions.push_back(ThreadAction::update(id, {}, true));
  }
  return actions;
}

}  // namespace zoral::kg
