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

// Applies one pull item ({content_id, content_type, operation, blob}, and the cloud service's
// `server_timestamp` when the item came from a pull, which the appliers weigh against this
// device's own deletions; see items::IncomingStamp): an upsert through the
// type's deserializer (the item's content_id wins over the blob's), a delete through its deleter.
// Each item runs in a savepoint of the caller's transaction (its own transaction when the caller
// has none), so a failure leaves none of its writes. Raises InvalidSyncItem for a malformed
// item and whatever the database raises; nothing is handed to the push buffer.
ApplyResult apply_item(database::Connection& connection, const Blob& item);

}  // namespace zoral::sync
