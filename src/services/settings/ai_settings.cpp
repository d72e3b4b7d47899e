// The ai_settings table's SQL, its stored value form and the switch tests.
#include "services/settings/ai_settings.hpp"

#include <algorithm>

namespace zoral::services::settings {
namespace {

// Both switch tests at the end read this key first, so while it is off the other key's value has
// no effect.
constexpr std::string_view kMasterSwitch = "ai_enabled";

// Matching is exact and case-sensitive: "true" becomes a boolean, while "True" or "1" stays text.
// A text value "true" therefore comes back as a boolean after a round trip through encode.
AiSettingValue decode(const std::string& stored) {
  if (stored == "true") return true;
  if (stored == "false") return false;
  return stored;
}

std::string encode(const AiSettingValue& value) {
  if (const bool* on = std::get_if<bool>(&value)) return *on ? "true" : "false";
  return std::get<std::string>(value);
}

// Opens no transaction of its own, so the caller decides what commits together. In the conflict
// branch `excluded` is the row that could not be inserted, so an existing key takes the new value
// and time.
void upsert(database::Connection& connection, std::string_view key, const AiSettingValue& value) {
  connection.execute(
      "INSERT INTO ai_settings (setting_key, setting_value, updated_at) VALUES (?, ?, datetime('now')) "
      "ON CONFLICT (setting_key) DO UPDATE SET setting_value = excluded.setting_value, updated_at = "
      "excluded.updated_at",
      {std::string(key), encode(value)});
}

// What a key without a row counts as: the default the settings reply shows for its keys, else `otherwise`.
bool default_of(std::string_view key, bool otherwise) {
  const auto& keys = models::ai::kAiSettingsReplyKeys;
  const auto found = std::find_if(keys.begin(), keys.end(), [&](const auto& entry) { return entry.key == key; });
  // The table's own default wins over `otherwise`, which counts only for a key the table does not
  // list.
  return found == keys.end() ? otherwise : found->value;
}

// The key's value read as a switch, or its default when it has none (`otherwise` outside the reply's keys).
bool switch_value(const AiSettings& settings, std::string_view key, bool otherwise) {
  const auto found = settings.find(key);
  // A stored row wins over both defaults, and its value goes through is_on whether it was decoded
  // to a boolean or stayed text.
  return found == settings.end() ? default_of(key, otherwise) : models::ai::is_on(found->second);
}

}  // namespace

AiSettings get_ai_settings(database::Connection& connection) {
  AiSettings settings;
  for (const auto& row : connection.query("SELECT setting_key, setting_value FROM ai_settings"))
    settings.emplace(row["setting_key"].as_text(), decode(row["setting_value"].as_text()));
  return settings;
}

std::optional<AiSettingValue> get_ai_setting(database::Connection& connection, std::string_view key) {
  const auto row =
      connection.query_one("SELECT setting_value FROM ai_settings WHERE setting_key = ?", {std::string(key)});
  // An absent row stays distinct from a stored "false", so a caller can tell "never set" from
  // "switched off".
  if (!row) return std::nullopt;
  return decode((*row)["setting_value"].as_text());
}

void update_ai_settings(database::Connection& connection, const AiSettings& settings) {
  database::Transaction transaction(connection);
  // Keys absent from `settings` keep their rows. An exception here leaves before the commit.
  for (const auto& [key, value] : settings) upsert(connection, key, value);
  transaction.commit();
}

void update_ai_setting(database::Connection& connection, std::string_view key, const AiSettingValue& value) {
  update_ai_settings(connection, AiSettings{{std::string(key), value}});
}

bool is_feature_enabled(const AiSettings& settings, std::string_view key) {
  // With no stored rows, a key outside the reply's table gives true here and false in
  // is_auto_apply_enabled, provided the master switch is on by default.
  return switch_value(settings, kMasterSwitch, true) && switch_value(settings, key, true);
}

bool is_auto_apply_enabled(const AiSettings& settings, std::string_view key) {
  return switch_value(settings, kMasterSwitch, true) && switch_value(settings, key, false);
}

}  // namespace zoral::services::settings
