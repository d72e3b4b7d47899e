// This device's sync standing as the status route shows it, read from local state only
// (sync_state and the push queue), and the sync_enabled switch the routes keep. No network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.hpp"
#include "sync/pull_events.hpp"

namespace zoral::sync {

struct LocalSyncStatus {
  bool sync_enabled = false;
  std::optional<std::string> last_push_at, last_pull_at;  // nothing when absent or empty
  bool stale = false;             // polling stopped because the cloud service called this device stale
  std::int64_t pending_push = 0;  // queue rows not pushed yet, refused ones aside
  std::int64_t failed_push = 0;   // changes the cloud service refused, parked until the next start
  PullEventCounts pull_events;    // what the pull decided on its own, per kind
};

// Reads every sync_state row, counts the unpushed and the refused queue rows and reads the pull
// events, in one read snapshot.
LocalSyncStatus read_local_sync_status(database::Connection& connection);

// Sets sync_state `sync_enabled` to "true" or "false" and commits.
void set_sync_enabled(database::Connection& connection, bool enabled);

}  // namespace zoral::sync
