// Parsing of the voice and notification bodies and shaping of the usage reply.
#include "models/ai/cloud.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include "http/validation.hpp"
#include "models/body_fields.hpp"
#include "utils/text.hpp"

namespace zoral::models::ai {
namespace {

using nlohmann::ordered_json;

// Used by both the check and the maxLength of the rule below, so the stated limit and the enforced
// one stay equal.
constexpr std::size_t kMaxNotificationKey = 100;

enum class UsageType { number, number_or_null, boolean, text, text_or_null, integer, object_or_null };

// The fallback is copied into the reply without passing through accepts, so it has to fit the type
// given beside it. The name is a view and needs text that outlives the table, as the literals
// below do.
struct UsageMember {
  std::string_view name;
  UsageType type;
  ordered_json fallback;
};

// Built once, on the first call. The order of the entries is the order of keys in the usage reply.
// The array size must follow the number of entries: too many do not compile, but too few leave
// blank members at the end.
const std::array<UsageMember, 13>& usage_members() {
  static const std::array<UsageMember, 13> members = {{
      {"llm_percentage_used", UsageType::number, 0},
      {"voice_percentage_used", UsageType::number, 0},
      {"voice_available", UsageType::boolean, true},
      {"resets_at", UsageType::text_or_null, nullptr},
      {"llm_daily_deviation", UsageType::number_or_null, nullptr},
      {"voice_daily_deviation", UsageType::number_or_null, nullptr},
      {"date", UsageType::text, ""},
      {"requests_count", UsageType::integer, 0},
      {"input_tokens", UsageType::integer, 0},
      {"output_tokens", UsageType::integer, 0},
      {"percentage_used", UsageType::number, 0},
      {"limits", UsageType::object_or_null, nullptr},
      {"error", UsageType::text_or_null, nullptr},
  }};
  return members;
}

// An integer member refuses 3.0, since that is stored as a floating-point number, while a number
// member takes both 3 and 3.0. Null passes only for the types that name it.
bool accepts(UsageType type, const ordered_json& value) {
  switch (type) {
    case UsageType::number: return value.is_number();
    case UsageType::number_or_null: return value.is_number() || value.is_null();
    case UsageType::boolean: return value.is_boolean();
    case UsageType::text: return value.is_string();
    case UsageType::text_or_null: return value.is_string() || value.is_null();
    case UsageType::integer: return value.is_number_integer();
    case UsageType::object_or_null: return value.is_object() || value.is_null();
  }
  return false;
}

}  // namespace

const TextRule& voice_purpose_rule() {
  static const TextRule rule = choice_rule({"voice_note", "meeting"}, "literal_error");
  return rule;
}

const TextRule& notification_key_rule() {
  static const TextRule rule = {[](std::string& key) -> std::optional<http::ValidationIssue> {
                                  // The key is trimmed in place, so the caller's own text changes
                                  // and the length is taken after trimming. A key of blanks
                                  // becomes empty and is refused. Length counts code points, not
                                  // bytes, so 100 two-byte letters still pass.
                                  key = utils::trim(key);
                                  const std::size_t length = utils::code_point_length(key);
                                  if (length > 0 && length <= kMaxNotificationKey) return std::nullopt;
                                  return http::ValidationIssue{{}, "Invalid notification key", "value_error"};
                                },
                                {{"minLength", 1},
                                 {"maxLength", kMaxNotificationKey},
                                 {"description", "trimmed at both ends"}}};
  return rule;
}

VoiceAuthRequest VoiceAuthRequest::parse(const http::Json& body) { return parse_body<VoiceAuthRequest>(body); }

VoiceProcessRequest VoiceProcessRequest::parse(const http::Json& body) { return parse_body<VoiceProcessRequest>(body); }

NotificationDismissRequest NotificationDismissRequest::parse(const http::Json& body) {
  return parse_body<NotificationDismissRequest>(body);
}

// The reply is built from the member table, not from the meter, so members the table does not list
// are dropped and missing ones get their fallback. A meter that is no object gives the fallbacks
// throughout. A member that is present with the wrong type throws std::invalid_argument, and this
// includes null where the type does not allow it.
ordered_json ai_usage(const ordered_json& meter) {
  ordered_json usage = ordered_json::object();
  for (const auto& member : usage_members()) {
    const auto found = meter.is_object() ? meter.find(member.name) : meter.end();
    if (found == meter.end()) {
      usage[std::string(member.name)] = member.fallback;
      continue;
    }
    if (!accepts(member.type, *found))
      throw std::invalid_argument("Usage member " + std::string(member.name) + " has an unexpected type");
    usage[std::string(member.name)] = *found;
  }
  return usage;
}

ordered_json default_ai_usage(const std::string& error) {
  // An empty object makes every member take its fallback, so the reply has the same keys as a real
  // one: percentages of 0, voice_available true. The error text then replaces the null in "error".
  auto usage = ai_usage(ordered_json::object());
  usage["error"] = error;
  return usage;
}

}  // namespace zoral::models::ai
