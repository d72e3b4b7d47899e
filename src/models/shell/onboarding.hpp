// Records of the onboarding routes: the state row's reply form, its partial update and the
// event record. Pure parsing and shaping; no database access.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/row.hpp"
#include "http/http.hpp"

namespace zoral::models::shell {

inline constexpr std::array<std::string_view, 7> EXPLAINER_NAMES = {"reads",    "finds",  "tasks",       "people",
                                                                    "calendar", "search", "integrations"};
inline constexpr std::array<std::string_view, 15> ONBOARDING_EVENT_TYPES = {
    "first_launch_started", "first_launch_completed",     "first_capture",
    "explainer_seen",       "calendar_prompt_shown",      "calendar_prompt_dismissed",
    "calendar_connected",   "recording_prompt_shown",     "recording_prompt_dismissed",
    "first_recording",      "search_prompt_shown",        "first_search",
    "session_start",        "timeline_welcome_dismissed", "import_welcome_dismissed"};
inline constexpr std::array<std::string_view, 3> CAPTURE_METHODS = {"typed", "voice", "skipped"};

// The state row in reply order: counts as whole numbers (0 when NULL), the rest text or null.
nlohmann::ordered_json onboarding_state_to_json(const database::Row& row);

// The non-null fields of a PUT body as (column, value) pairs, in the record's field order.
struct OnboardingStateUpdate {
  std::vector<std::pair<std::string, std::string>> fields;
  static OnboardingStateUpdate parse(const http::Json& body);
};

struct OnboardingEvent {
  std::string event_type;
  http::Json metadata = http::Json::object();
  // A first_capture event's method must be one of CAPTURE_METHODS when given.
  static OnboardingEvent parse(const http::Json& body);
};

bool is_explainer_name(std::string_view name);

}  // namespace zoral::models::shell
