// Records of the onboarding routes: the state row's reply form, its partial update and the
// event record. Pure parsing and shaping; no database access.
#pragma once

#include <array>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/row.hpp"
#include "http/http.hpp"
#include "http/validation.hpp"
#include "models/record_fields.hpp"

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

// One of CAPTURE_METHODS; one of ONBOARDING_EVENT_TYPES.
const TextRule& capture_method_rule();
const TextRule& event_type_rule();

// A PUT body's columns, each a text that null or absence leaves as it is; `fields` holds the
// given ones as (column, value) pairs in the record's field order.
struct OnboardingStateUpdate {
  std::optional<std::string> first_launch_started_at, first_launch_completed_at, user_name, first_capture_at,
      first_capture_method, calendar_connected_at, first_recording_at, first_search_at, timeline_welcome_dismissed_at;
  std::vector<std::pair<std::string, std::string>> fields;

  using Column = std::optional<std::string> OnboardingStateUpdate::*;
  // The columns a PUT may write, in the record's field order.
  static constexpr std::pair<std::string_view, Column> kColumns[] = {
      {"first_launch_started_at", &OnboardingStateUpdate::first_launch_started_at},
      {"first_launch_completed_at", &OnboardingStateUpdate::first_launch_completed_at},
      {"user_name", &OnboardingStateUpdate::user_name},
      {"first_capture_at", &OnboardingStateUpdate::first_capture_at},
      {"first_capture_method", &OnboardingStateUpdate::first_capture_method},
      {"calendar_connected_at", &OnboardingStateUpdate::calendar_connected_at},
      {"first_recording_at", &OnboardingStateUpdate::first_recording_at},
      {"first_search_at", &OnboardingStateUpdate::first_search_at},
      {"timeline_welcome_dismissed_at", &OnboardingStateUpdate::timeline_welcome_dismissed_at}};

  template <class Fields>
  static void body_fields(Fields& in) {
    for (const auto& [key, member] : kColumns)
      in.optional(key, member, member == &OnboardingStateUpdate::first_capture_method ? capture_method_rule()
                                                                                      : any_value<std::string>());
  }
  static OnboardingStateUpdate parse(const http::Json& body);
};

struct OnboardingEvent {
  std::string event_type;
  http::Json metadata = http::Json::object();

  template <class Fields>
  static void body_fields(Fields& in) {
    in.required("event_type", &OnboardingEvent::event_type, event_type_rule())
        .optional("metadata", &OnboardingEvent::metadata, object_rule());
    in.check(&check_capture_method, "A `first_capture` event's `metadata.method`, when given, is one of "
                                    "`typed`, `voice`, `skipped`.");
  }
  // A first_capture event's method must be one of CAPTURE_METHODS when given.
  static void check_capture_method(http::BodyReader& reader, const OnboardingEvent& event);
  static OnboardingEvent parse(const http::Json& body);
};


bool is_explainer_name(std::string_view name);

}  // namespace zoral::models::shell
