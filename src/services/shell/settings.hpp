// The settings store: one row per key, the value as JSON text. What the settings routes read
// and change; the lock keys are the app lock's own. Touches the settings table only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "database/connection.hpp"

namespace zoral::services::shell {

// The content type under which device sync carries the whole table.
inline constexpr std::string_view kSettingsContentType = "settings";

// A stored value that is not valid JSON.
class UnreadableSetting : public std::runtime_error {
 public:
  explicit UnreadableSetting(const std::string& key);
};

// Every key with its decoded value (null for an empty or NULL value), except the lock's
// password hash. A value that is not valid JSON is left out with a warning, so that one bad
// row cannot hide the others.
nlohmann::json get_all_settings(database::Connection& connection);

// The decoded value; nothing when no row has the key or the key is the lock's password hash.
// Throws UnreadableSetting when the stored value is not valid JSON.
std::optional<nlohmann::json> get_setting(database::Connection& connection, const std::string& key);

// Stores the value's JSON text and the current time, commits, and hands "user-settings" to the
// push buffer. Answers false, changing nothing, when no row has the key or it is a lock key.
bool update_setting(database::Connection& connection, const std::string& key, const nlohmann::json& value);

}  // namespace zoral::services::shell
