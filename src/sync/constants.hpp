// The constants of device sync: blob versions, polling and push timing, snapshot sizes, and the
// settings that stay on this device (the content types that travel, their tables and order are
// in models/content_types.hpp). Pure data; no state.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "sync/outbox.hpp"  // the operation names and the settings item id

namespace zoral::sync {

using config::SYNC_V2_KEYCHAIN_SERVICE;

inline constexpr int BLOB_VERSION = 1;
inline constexpr int CURRENT_SCHEMA_VERSION = 1;
inline constexpr std::string_view SYNC_V2_KEYCHAIN_ACCOUNT = "device-credentials";
inline constexpr std::string_view DEVICE_TYPE = "desktop";
inline constexpr int INITIAL_POLL_DELAY_SECONDS = 30;
inline constexpr int COUNT_POLL_INTERVAL_SECONDS = 60;
inline constexpr int PULL_BACKOFF_INITIAL = 30;
inline constexpr int PULL_BACKOFF_MAX = 300;
inline constexpr double PUSH_DEBOUNCE_SECONDS = 3.0;
inline constexpr double PUSH_HARD_DEADLINE_SECONDS = 10.0;
inline constexpr int PUSH_BATCH_MAX_ITEMS = 50;
// A failed push is sent again after this wait, doubled after each further failure up to the cap.
inline constexpr double PUSH_RETRY_INITIAL_SECONDS = 30.0;
inline constexpr double PUSH_RETRY_MAX_SECONDS = 300.0;
// How long the client waits for a reply to a request (bootstrap chunks aside).
inline constexpr int REQUEST_TIMEOUT_SECONDS = 30;
// The service refuses a device signature whose timestamp lies further than this from its clock.
inline constexpr int SIGNATURE_WINDOW_SECONDS = 300;
inline constexpr int DELETED_ITEMS_LOG_RETENTION_DAYS = 30;
inline constexpr int BOOTSTRAP_MAX_CHUNK_BYTES = 2097152;

// A snapshot chunk's age range in days ago; the last range has no far end.
struct BootstrapTimeRange {
  std::string_view label;
  int from_days_ago;
  std::optional<int> to_days_ago;
};

inline constexpr std::array<BootstrapTimeRange, 5> BOOTSTRAP_TIME_RANGES = {{
    {"last_7_days", 0, 7},
    {"7_to_30_days", 7, 30},
    {"30_to_90_days", 30, 90},
    {"90_to_365_days", 90, 365},
    {"365_plus_days", 365, std::nullopt},
}};

// Settings that belong to this device and never travel either way: the app lock (a peer must
// not lift this device's lock, and the hash must not leave the machine), one-time flags of
// this store's own upkeep, and the MCP connection keys (prefix "mcp_").
inline constexpr std::array<std::string_view, 3> DEVICE_LOCAL_SETTINGS = {
    "lock_password_hash", "lock_enabled", "person_interactions_populated"};
inline constexpr std::string_view DEVICE_LOCAL_SETTINGS_PREFIX = "mcp_";

constexpr bool is_device_local_setting(std::string_view key) {
  if (key.starts_with(DEVICE_LOCAL_SETTINGS_PREFIX)) return true;
  for (const auto local : DEVICE_LOCAL_SETTINGS)
    if (local == key) return true;
  return false;
}

}  // namespace zoral::sync
