// The pull: fetches the changes other devices pushed, decides per item with the last-writer-wins
// rule whether it is newer than what this device holds, applies the winners and confirms what was
// handled. Writes sync_metadata, deleted_items_log, pending_upgrades, sync_failed_items, sync_state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace zoral::sync {

class SyncV2Client;

struct PullResult {
  int applied = 0, skipped = 0, failed = 0, confirmed = 0;
};

// Pulls pages of 50 until the cloud service reports no more. Each page is applied on this thread
// inside the applying scope, in one transaction with a savepoint per item, committed, and only
// then confirmed. Errors of the pull request itself are raised (SyncV2Error and its kinds); a
// failed confirmation ends the pull with what it did so far. The caller holds device_sync_lock().
PullResult pull_and_apply(database::Connection& connection, SyncV2Client& client);

// What one stored page came to: its counts (confirmed left 0) and the delivery ids to confirm.
struct AppliedPage {
  PullResult counts;
  std::vector<std::string> confirm_ids;
};

// One page of pull items settled in one transaction: each item in a savepoint of its own, either
// applied, skipped (not newer, held off by a local change waiting to be pushed, or a blob version
// to keep for later) or, when it can never apply here, recorded as failed; then `server_time`
// becomes last_pull_at and the page commits. Nothing when the page could not be stored (a busy
// or locked store, a full disk): it is left whole for the next pass.
std::optional<AppliedPage> apply_pulled_page(database::Connection& connection, const nlohmann::ordered_json& items,
                                             const std::string& server_time);

// The last-writer-wins rule for one incoming operation: true only when it is strictly newer than
// the version this device holds (the later of its last synced time and its deletion time). Equal
// instants: a delete beats an upsert, two upserts go to the greater blob_hash.
bool should_apply_incoming(database::Connection& connection, const std::string& content_id,
                           std::string_view server_timestamp, std::string_view operation,
                           std::string_view blob_hash);

// Removes the deleted-items log rows whose expiry has passed; commits; answers how many.
int cleanup_expired_deletions(database::Connection& connection);

}  // namespace zoral::sync
