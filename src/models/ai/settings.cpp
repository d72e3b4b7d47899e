// Parsing of the AI settings update and shaping of the settings reply.
#include "models/ai/settings.hpp"

#include <vector>

#include "utils/text.hpp"

namespace zoral::models::ai {
namespace {

constexpr std::size_t kMaxKeyChars = 100;

std::optional<AiSettingValue> setting_value(const http::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

}  // namespace

bool is_on(const AiSettingValue& value) {
  if (const bool* on = std::get_if<bool>(&value)) return *on;
  // Only emptiness is tested, so the texts "false" and "0" both read as on.
  return !std::get<std::string>(value).empty();
}

nlohmann::ordered_json ai_settings_response(const AiSettings& stored) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  for (const auto& [key, fallback] : kAiSettingsReplyKeys) {
    const auto found = stored.find(key);
    // A stored value wins even when it reads as off: finds_title_auto_apply stored as "" shows
    // false although its default is true.
    reply[std::string(key)] = found == stored.end() ? fallback : is_on(found->second);
  }
  return reply;
}

AiSettings parse_ai_settings_update(const http::Request& request) {
  const http::Json body = request.json_body();
  // Both branches yield an iterator into body, so a body that is a list or null meets the same
  // "settings" error as an object without that key.
  const auto settings = body.is_object() ? body.find("settings") : body.end();
  if (settings == body.end() || !settings->is_object())
    throw http::ValidationError(http::Json::array({"body", "settings"}), "Input should be a valid dictionary",
                                "dict_type");
  AiSettings update;
  std::vector<http::ValidationIssue> issues;
  for (auto entry = settings->begin(); entry != settings->end(); ++entry) {
    const http::Json loc = http::Json::array({"body", "settings", entry.key()});
    // The limit counts code points, not bytes, so a key of 100 two-byte letters passes.
    const std::size_t key_chars = utils::code_point_length(entry.key());
    if (key_chars == 0 || key_chars > kMaxKeyChars)
      issues.push_back({loc, "Setting keys have 1 to 100 characters", "string_length"});
    // The value is checked even when the key was refused, so an empty key holding a number reports
    // two issues.
    if (auto value = setting_value(entry.value()))
      update.emplace(entry.key(), std::move(*value));
    else
      issues.push_back({loc, "Input should be a valid boolean or string", "bool_or_string_type"});
  }
  // Entries that passed are dropped along with the refused ones, so a caller gets a whole update
  // or none.
  if (!issues.empty()) throw http::ValidationError(std::move(issues));
  return update;
}

}  // namespace zoral::models::ai
