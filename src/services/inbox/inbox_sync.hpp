// The inbox sync: empties the cloud inbox that the browser extension fills, storing each item as
// a read or a find with its full-text row in one commit, confirms the stored items to the cloud
// service and hands the new reads to the background extraction. Owns the SQL that inserts
// synced reads and finds; touches the cloud service through the client it is given.
#pragma once

#include <string_view>
#include <vector>

#include "ai/proxy_client.hpp"
#include "database/connection.hpp"
#include "models/inbox/inbox.hpp"
#include "services/inbox/extraction_batch.hpp"

namespace zoral::services::inbox {

// The extension's own listing page in the browser's extension store, host and path without
// scheme: a saved URL that contains it is that page. A placeholder until the listing exists.
inline constexpr std::string_view EXTENSION_STORE_URL = "extension-store.invalid/detail/zoral";

// Items asked for per inbox page.
inline constexpr int kInboxPageSize = 100;

struct SyncOptions {
  ExtractionBatchOptions extraction;
};

class SyncService {
 public:
  // The connection stays the caller's; the service never closes it.
  SyncService(database::Connection& connection, zoral::ai::ProxyClient& client, SyncOptions options = {});

  // Fetches every inbox page, then stores each item unless it is stored already (deleted rows
  // included) or is the store page, commits once, starts the extraction of the new reads and
  // confirms the stored items. One sync runs at a time in the process; a second caller waits.
  // Raises, with nothing of this sync left uncommitted, when a page, the commit or the
  // confirmation fails (the rows stay committed after a failed confirmation).
  models::inbox::SyncResult sync_pending_items();

 private:
  models::inbox::SyncResult run();
  // Every page, following the cursor while the cloud service says more wait.
  std::vector<nlohmann::ordered_json> fetch_all_items();

  database::Connection& connection_;
  zoral::ai::ProxyClient& client_;
  SyncOptions options_;
};

}  // namespace zoral::services::inbox
