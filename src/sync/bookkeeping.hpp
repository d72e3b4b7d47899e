// Device sync's own rows: the per-item sync_metadata (the cloud service's time of the newest
// version this device holds, and that version's blob hash), the sync_state keys, whether a
// change of the user's waits in the push queue and whether an item was deleted here. Writers run
// on the caller's connection and commit nothing.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::sync {

// The order of two of the cloud service's timestamps: as instants when both parse ("…:05Z" is
// before "…:05.5Z", which text order denies), else as text.
std::strong_ordering compare_server_times(std::string_view a, std::string_view b);

// Writes the item's sync_metadata row anew, pending_push 0.
void write_sync_metadata(database::Connection& connection, const std::string& content_id,
                         std::string_view content_type, std::string_view last_synced_at,
                         std::optional<std::string_view> last_pushed_at, std::optional<std::string_view> blob_hash);

// A change of this item the user made here and not pushed yet: pushed afterwards, it is the later
// write at the cloud service and wins on every device, so no incoming version may replace it. A
// change the service refused (parked) never gets there, so it holds nothing off; nor does a
// merged version the pull queued itself, which carries no change of the user's.
bool has_waiting_local_change(database::Connection& connection, const std::string& content_id);

// The hash that names a deletion's version of any item (the hash of its null blob): what
// sync_metadata holds of an item whose newest version here is its deletion, pulled or pushed.
const std::string& deleted_version_hash();

// This device's newest word of the item is its deletion: pulled, pushed from here, or made here and
// waiting to be pushed. An item it never heard of, or one revived since, is not. For a type that
// deletes its rows outright, this tells an item deleted here from one that has not arrived yet.
bool deleted_here(database::Connection& connection, const std::string& content_id);

// An upsert of the item can never be sent: its type has no table or its row is gone.
bool item_is_gone(database::Connection& connection, const std::string& content_id, std::string_view content_type);

void set_sync_state(database::Connection& connection, std::string_view key, std::string_view value);
// The key's value, or nothing when it was never set.
std::optional<std::string> get_sync_state(database::Connection& connection, std::string_view key);

}  // namespace zoral::sync
