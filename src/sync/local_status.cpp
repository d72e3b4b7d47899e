// Reads of sync_state and the push queue for the status route, and the sync_enabled write.
#include "sync/local_status.hpp"

#include <map>

#include "sync/bookkeeping.hpp"

namespace zoral::sync {
namespace {

// Gathers this device's sync standing from local tables and stores the sync_enabled switch. The
// reader loads sync_state into a map, takes the few keys it needs through a helper that treats a
// missing key and an empty text alike, then adds the queue counts and pull events to the same
// struct. The setter runs in its own transaction.
std::optional<std::string> non_empty_value(const std::map<std::string, std::string>& state, const std::string& key) {
  const auto found = state.find(key);
  if (found == state.end() || found->second.empty()) return std::nullopt;
  return found->second;
}

}  // namespace

LocalSyncStatus read_local_sync_status(database::Connection& connection) {
  database::ReadTransaction snapshot(connection);
  std::map<std::string, std::string> state;
  for (const auto& row : connection.query("SELECT key, value FROM sync_state"))
    state.emplace(row["key"].as_text(), row["value"].as_text());
  LocalSyncStatus status;
  status.sync_enabled = non_empty_value(state, "sync_enabled") == "true";
  status.last_push_at = non_empty_value(state, "last_push_at");
  status.last_pull_at = non_empty_value(state, "last_pull_at");
  status.stale = non_empty_value(state, "stale") == "true";
  // The join also matches change_seq, so a refusal counts only against the change it was recorded
  // for. count(r.content_id) skips rows without a match: five unpushed rows, two of them refused,
  // give waiting 3 and refused 2.
  const auto queue = connection.query_one(
      "SELECT count(*) - count(r.content_id) AS waiting, count(r.content_id) AS refused FROM sync_push_queue AS q"
      " LEFT JOIN sync_push_refusals AS r ON r.content_id = q.content_id AND r.change_seq = q.change_seq"
      " WHERE q.pushed_at IS NULL");
  // An aggregate without GROUP BY returns a row even for an empty queue, so the dereference holds.
  status.pending_push = (*queue)["waiting"].as_int();
  status.failed_push = (*queue)["refused"].as_int();
  status.pull_events = read_pull_events(connection);
  return status;
}

void set_sync_enabled(database::Connection& connection, bool enabled) {
  database::Transaction transaction(connection);
  set_sync_state(connection, "sync_enabled", enabled ? "true" : "false");
  transaction.commit();
}

}  // namespace zoral::sync
