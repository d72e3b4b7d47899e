// The settings store's SQL and its stored value form.
#include "services/shell/settings.hpp"

#include "log/log.hpp"
#include "sync/outbox.hpp"
#include "utils/json.hpp"

namespace zoral::services::shell {
namespace {

// Never shown by the routes; set only through the app lock.
constexpr std::string_view kLockPasswordHash = "lock_password_hash";
// Shown, but changed only through the app lock.
constexpr std::string_view kLockEnabled = "lock_enabled";

// The reads and the write share these two tests: get_all_settings and get_setting leave out hidden
// keys, update_setting refuses read-only ones. Hidden implies read-only, so a key added here can
// no longer be changed through update_setting either.
bool is_hidden(std::string_view key) { return key == kLockPasswordHash; }
bool is_read_only(std::string_view key) { return is_hidden(key) || key == kLockEnabled; }

// Null for NULL or empty text; nothing when the text is not JSON.
std::optional<nlohmann::json> decode(const database::Value& stored) {
  const auto text = stored.as_optional_text();
  if (!text || text->empty()) return nlohmann::json();
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, the parser reports bad text as a discarded value. It is turned into
  // nothing here, since the text "null" gives a real null that callers must be able to tell apart.
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

UnreadableSetting::UnreadableSetting(const std::string& key)
    : std::runtime_error("The stored value of setting " + key + " is not valid JSON") {}

nlohmann::json get_all_settings(database::Connection& connection) {
  nlohmann::json settings = nlohmann::json::object();
  for (const auto& row : connection.query("SELECT key, value FROM settings")) {
    const std::string& key = row["key"].as_text();
    if (is_hidden(key)) continue;
    if (auto value = decode(row["value"])) {
      settings[key] = std::move(*value);
    } else {
      log::get("zoral.services.settings")->warn("Setting {} is left out: its value is not valid JSON", key);
    }
  }
  return settings;
}

std::optional<nlohmann::json> get_setting(database::Connection& connection, const std::string& key) {
  // Answered before the query, so a hidden key looks the same as one with no row.
  if (is_hidden(key)) return std::nullopt;
  const auto row = connection.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return std::nullopt;
  auto value = decode((*row)["value"]);
  // Three outcomes stay distinct: no row gives nothing, NULL or empty text gives a JSON null,
  // malformed text throws.
  if (!value) throw UnreadableSetting(key);
  return value;
}

bool update_setting(database::Connection& connection, const std::string& key, const nlohmann::json& value) {
  if (is_read_only(key)) return false;
  database::Transaction transaction(connection);
  const int changed = connection.execute("UPDATE settings SET value = ?, updated_at = CURRENT_TIMESTAMP WHERE key = ?",
                                         {utils::dump_spaced_ascii(value), key});
  // An UPDATE that matches no row changes nothing, so an unknown key is refused here, never
  // created.
  if (changed == 0) return false;
  // Queued before the commit, so the new value and its push entry belong to one transaction. The
  // id is the same whichever key changed.
  sync::push_change(connection, std::string(sync::kSettingsContentId), kSettingsContentType, sync::OP_UPSERT);
  transaction.commit();
  return true;
}

}  // namespace zoral::services::shell
