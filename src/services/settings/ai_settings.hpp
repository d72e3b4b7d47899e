// The AI settings store: the ai_settings table's reads and upserts, and the two switch tests the
// AI features ask before calling the cloud service. Touches the ai_settings table only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "database/connection.hpp"
#include "models/ai/settings.hpp"

namespace zoral::services::settings {

using models::ai::AiSettings;
using models::ai::AiSettingValue;

// Every row, decoded: exactly "true" and "false" become booleans, any other text stays a text.
// Keys without a row are absent.
AiSettings get_ai_settings(database::Connection& connection);
// One key decoded as above; nothing when it has no row.
std::optional<AiSettingValue> get_ai_setting(database::Connection& connection, std::string_view key);

// Upserts every entry (booleans as "true" / "false", texts as they are) with the current time,
// in one transaction: a failure in the middle stores none of them.
void update_ai_settings(database::Connection& connection, const AiSettings& settings);
void update_ai_setting(database::Connection& connection, std::string_view key, const AiSettingValue& value);

// A key without a row has the default that GET /api/ai/settings shows for it (so the finds'
// title, summary and tags auto-apply are on); a key outside that reply has the default below.
// False while ai_enabled is off (missing counts as on); else the key's value, on when missing.
bool is_feature_enabled(const AiSettings& settings, std::string_view key);
// False while ai_enabled is off; else the key's value, off when missing.
bool is_auto_apply_enabled(const AiSettings& settings, std::string_view key);

}  // namespace zoral::services::settings
