// The MCP settings keys of the settings table (the access switch, the discovery card, the usage
// times) and the note counts the settings screen shows. Both programs read the switch; the back
// end's routes write the keys. Touches `settings` and reads `notes`.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace zoral::services::mcp {

inline constexpr std::string_view kEnabledKey = "mcp_enabled";
inline constexpr std::string_view kEnabledAtKey = "mcp_enabled_at";
inline constexpr std::string_view kLastUsedKey = "mcp_last_used";
inline constexpr std::string_view kDiscoveryDismissedKey = "mcp_discovery_dismissed";
inline constexpr std::string_view kDiscoveryDismissedAtKey = "mcp_discovery_dismissed_at";

// The decoded value; nothing when the row is missing, its value empty or not JSON.
std::optional<nlohmann::json> read_key(database::Connection& connection, std::string_view key);
// Inserts the key or updates its value, with `updated_at` the current time, and commits.
void write_key(database::Connection& connection, std::string_view key, const nlohmann::json& value);
// Writes the current local time (ISO 8601 without offset) under the key.
void write_now(database::Connection& connection, std::string_view key);

// True only when the key holds JSON true.
bool is_true(database::Connection& connection, std::string_view key);

// Notes not deleted whose source begins with "mcp" in any letter case.
std::int64_t count_notes_created_via_mcp(database::Connection& connection);

// Whether to suggest MCP: eligible, reason and, when counted, notes_count (the notes not
// deleted that are not onboarding previews; 10 make the threshold).
nlohmann::ordered_json discovery_eligibility(database::Connection& connection);

}  // namespace zoral::services::mcp
