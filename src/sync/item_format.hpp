// The sync item format, outgoing half: the push item around a blob built by its content type's
// serializer (sync/items/registry.hpp). Reads only; nothing here writes to the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "sync/constants.hpp"
#include "sync/outbox.hpp"
#include "sync/items/blob.hpp"
#include "sync/items/settings.hpp"
#include "sync/part_stamps.hpp"

namespace zoral::sync {

using items::_now_iso;
using items::_to_iso;
using items::Blob;
using items::serialize_settings;

// The push item for one queued change: content_id, content_type, operation, blob (null for a
// delete; an upsert's blob carries its parts' stamps, sync/merge.hpp), blob_version, device_timestamp. An upsert of a soft-deleted row travels as a delete
// (a blob carries no deletion flag). Nothing when the item cannot be built: an unknown type, a
// row that no longer exists, or a serializer failure (each logged).
std::optional<Blob> serialize_for_push(database::Connection& connection, const std::string& content_id,
                                       std::string_view content_type, std::string_view operation = OP_UPSERT);

// The blob of the item as this device holds it now, without stamps; nothing when its type has
// no table of its own, its row does not exist or is soft-deleted. Raises on a database error.
std::optional<Blob> current_blob(database::Connection& connection, const std::string& content_id,
                                 std::string_view content_type);

// The part keys that the `columns` a write stated make in an item of this type (none for none).
// Raises std::invalid_argument for a column this type's writes may not state.
PartKeys parts_of_columns(std::string_view content_type, StatedColumns columns);

}  // namespace zoral::sync
