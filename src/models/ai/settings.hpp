// The AI settings' records: a setting's value (a switch or a text), the update body of
// PUT /api/ai/settings and the settings reply with its 24 keys and their defaults.
// Parsing and shaping only; no database access.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "http/http.hpp"

namespace zoral::models::ai {

// A switch, or any other text the PUT route stored.
using AiSettingValue = std::variant<bool, std::string>;
using AiSettings = std::map<std::string, AiSettingValue, std::less<>>;

// How the switch tests read a value: a boolean as it is, a text as on when it is not empty.
bool is_on(const AiSettingValue& value);

struct AiSettingDefault {
  std::string_view key;
  bool value;
};

// The keys of the settings reply, in its order, with the value shown for a key without a row.
inline constexpr std::array<AiSettingDefault, 24> kAiSettingsReplyKeys = {{
    {"ai_enabled", true},
    {"smart_search_enabled", true},
    {"notes_title_suggest", true},
    {"notes_title_auto_apply", false},
    {"notes_summary_suggest", true},
    {"notes_summary_auto_apply", false},
    {"notes_tags_suggest", true},
    {"notes_tags_auto_apply", false},
    {"notes_folder_suggest", true},
    {"notes_folder_auto_apply", false},
    {"reads_summary_suggest", true},
    {"reads_summary_auto_apply", false},
    {"reads_tags_suggest", true},
    {"reads_tags_auto_apply", false},
    {"reads_folder_suggest", true},
    {"reads_folder_auto_apply", false},
    {"finds_title_suggest", true},
    {"finds_title_auto_apply", true},
    {"finds_summary_suggest", true},
    {"finds_summary_auto_apply", true},
    {"finds_tags_suggest", true},
    {"finds_tags_auto_apply", true},
    {"finds_folder_suggest", true},
    {"finds_folder_auto_apply", false},
}};

// AISettingsResponse: every reply key as a boolean, the stored value read by is_on() or the
// default; rows of other keys are not shown.
nlohmann::ordered_json ai_settings_response(const AiSettings& stored);

// AISettingsUpdate: {"settings": {key: boolean or text, ...}}. Any other value (a number, null, a
// mapping, a list), an empty key or one longer than 100 characters answers 422.
AiSettings parse_ai_settings_update(const http::Request& request);

}  // namespace zoral::models::ai
