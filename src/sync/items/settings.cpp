// The settings format: one preferences object of JSON-encoded values by key.
#include "sync/items/settings.hpp"

#include "log/log.hpp"
#include "sync/constants.hpp"

namespace zoral::sync::items {
namespace {

auto settings_logger() { return log::get("zoral.sync.apply"); }

}  // namespace

// The blob's updated_at is the moment of serializing, not the time of any setting, so two calls
// over an unchanged table can differ in it.
Blob serialize_settings(database::Connection& connection) {
  Blob preferences = Blob::object();
  for (const auto& row : connection.query("SELECT key, value FROM settings ORDER BY rowid")) {
    const std::string& key = row["key"].as_text();
    if (!is_device_local_setting(key)) preferences[key] = nullable_text(row, "value");
  }
  return {{"content_id", kSettingsContentId}, {"preferences", std::move(preferences)}, {"updated_at", _now_iso()}};
}

void deserialize_settings(database::Connection& connection, const std::string&, const Blob& blob) {
  const BlobFields fields(blob, "settings blob");
  const Blob* preferences = fields.find("preferences");
  // Missing or null preferences leave the table as it is; any other value that is not an object
  // fails the blob.
  if (!preferences || preferences->is_null()) return;
  if (!preferences->is_object()) fields.fail("preferences", "an object or null");
  for (const auto& [key, value] : preferences->items()) {
    // Filtered here as well as on sending, so a blob that carries a device-local key leaves this
    // device's own value alone.
    if (is_device_local_setting(key)) continue;
    // The string "true" passes; a bare true is no string and the string "dark" does not parse, so
    // both are skipped.
    if (!value.is_string() || !nlohmann::json::accept(value.get<std::string>())) {
      settings_logger()->warn("Setting {} from another device is not JSON text; skipped", key);
      continue;
    }
    // Keys the blob lacks keep their rows: a pull adds and overwrites settings but removes none.
    connection.execute(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)"
        " ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
        {key, value.get<std::string>()});
  }
}

void delete_settings(database::Connection&, const std::string&) {}

}  // namespace zoral::sync::items
