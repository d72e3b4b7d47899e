// Reading and writing the MCP settings keys, which their owners insert on first write.
#include "services/mcp/access.hpp"

#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::mcp {

// A stored JSON null is not the same as nothing: it comes back as an optional that holds a null
// value.
std::optional<nlohmann::json> read_key(database::Connection& connection, std::string_view key) {
  const auto row = connection.query_one("SELECT value FROM settings WHERE key = ?", {key});
  if (!row) return std::nullopt;
  const auto text = (*row)["value"].as_optional_text();
  if (!text || text->empty()) return std::nullopt;
  // With exceptions off, malformed text yields a discarded value instead of a throw, so a damaged
  // setting reads like a missing one.
  auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void write_key(database::Connection& connection, std::string_view key, const nlohmann::json& value) {
  // One upsert statement covers both the first write and later ones, so callers need not check
  // whether the key exists.
  connection.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
      {key, utils::dump_spaced_ascii(value)});
}

void write_now(database::Connection& connection, std::string_view key) {
  auto now = utils::now_with_timezone();
  // Without its offset the time is formatted as plain local time. write_key then stores it as a
  // JSON string, quotes included, so read_key can decode it.
  now.utc_offset.reset();
  write_key(connection, key, utils::format_iso(now));
}

bool is_true(database::Connection& connection, std::string_view key) {
  const auto value = read_key(connection, key);
  // The type is tested first because get<bool> throws on any other type. The number 1 and the
  // string "true" therefore count as false.
  return value && value->is_boolean() && value->get<bool>();
}

// COUNT(*) yields a row even when no note matches, which is why the result is dereferenced without
// a check.
std::int64_t count_notes_created_via_mcp(database::Connection& connection) {
  // LIKE ignores the letter case of ASCII letters.
  return connection.query_one("SELECT COUNT(*) AS n FROM notes WHERE is_deleted = 0 AND source LIKE 'mcp%'")
      ->operator[]("n")
      .as_int();
}

nlohmann::ordered_json discovery_eligibility(database::Connection& connection) {
  constexpr std::int64_t kNotesThreshold = 10;
  // Answers before the notes are counted, so this result has no notes_count.
  if (is_true(connection, kEnabledKey) || is_true(connection, kDiscoveryDismissedKey)) {
    return {{"eligible", false}, {"reason", "already_enabled_or_dismissed"}};
  }
  // COALESCE keeps notes with a null source in the count: comparing null with != gives null, which
  // would drop them.
  const std::int64_t notes = connection
                                 .query_one("SELECT COUNT(*) AS n FROM notes WHERE is_deleted = 0 "
                                            "AND COALESCE(source, 'manual') != 'onboarding_preview'")
                                 ->operator[]("n")
                                 .as_int();
  // The threshold is inclusive: 9 notes give below_threshold, 10 give notes_threshold.
  const bool eligible = notes >= kNotesThreshold;
  return {{"eligible", eligible}, {"reason", eligible ? "notes_threshold" : "below_threshold"}, {"notes_count", notes}};
}

}  // namespace zoral::services::mcp
