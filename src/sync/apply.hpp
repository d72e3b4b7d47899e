// The sync item format, incoming half: one item from another device written into the local
// tables by its content type's deserializer or deleter (each in its own file under sync/items/),
// with our own statements (no push, no enrichment), rows updated in place, the full-text indexes
// kept up to date in the same transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "sync/item_format.hpp"
#include "sync/items/blob.hpp"

namespace zoral::sync {

using items::_get_rowid;
using items::InvalidSyncItem;

// skipped: logged, counted (PullEvent::item_skipped) and nothing else written (no blob, an
// unknown type or operation); counts as applied.
enum class ApplyResult { applied, skipped };

// One item from another device as its reader took it apart: its id, type and operation, the
// upsert's blob (nullptr when it has none; not read for a delete), and the cloud service's
// `server_timestamp` when the item came from a pull, which the appliers weigh against this
// device's own deletions (see items::IncomingStamp).
struct IncomingItem {
  const std::string& content_id;
  std::string_view content_type;
  std::string_view operation;
  const Blob* blob;
  std::optional<std::string> server_timestamp;
};

// Writes one item on the caller's transaction: an upsert through its type's deserializer, a
// delete through its deleter. The caller holds the item in a savepoint of its own, so that a
// failure leaves none of its writes. Raises InvalidSyncItem for an empty id or a blob that is no
// object (after the skips), and whatever the database raises; nothing is handed to the push buffer.
ApplyResult apply_incoming(database::Connection& connection, const IncomingItem& item);

// Applies one item given as JSON ({content_id, content_type, operation, blob} and perhaps
// `server_timestamp`) through apply_incoming, in a savepoint of the caller's transaction (its own
// transaction when the caller has none). Raises InvalidSyncItem for a malformed item.
ApplyResult apply_item(database::Connection& connection, const Blob& item);

}  // namespace zoral::sync
