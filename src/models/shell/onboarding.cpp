// Parsing and reply shaping of the onboarding records.
#include "models/shell/onboarding.hpp"

#include <algorithm>

#include "http/validation.hpp"
#include "models/body_fields.hpp"

namespace zoral::models::shell {
namespace {

// The reply's keys follow this order because ordered_json keeps insertion order. A column listed
// here appears in the reply even when the row lacks it, with its fallback value.
constexpr std::string_view kStateColumns[] = {"id",
                                              "first_launch_started_at",
                                              "first_launch_completed_at",
                                              "user_name",
                                              "first_capture_at",
                                              "first_capture_method",
                                              "explainer_reads_seen_at",
                                              "explainer_finds_seen_at",
                                              "explainer_tasks_seen_at",
                                              "explainer_people_seen_at",
                                              "explainer_calendar_seen_at",
                                              "explainer_search_seen_at",
                                              "explainer_integrations_seen_at",
                                              "calendar_prompt_count",
                                              "calendar_prompt_last_shown_at",
                                              "calendar_connected_at",
                                              "recording_prompt_count",
                                              "recording_prompt_last_shown_at",
                                              "first_recording_at",
                                              "first_meeting_summary_seen_at",
                                              "search_prompt_shown_at",
                                              "first_search_at",
                                              "first_successful_search_at",
                                              "last_session_at",
                                              "sessions_count",
                                              "timeline_welcome_dismissed_at",
                                              "import_welcome_dismissed_at",
                                              "preview_items_seeded_at",
                                              "preview_items_cleared_at",
                                              "total_items_count",
                                              "created_at",
                                              "updated_at"};

// Spelled exactly as in kStateColumns; a listed column that is not here, other than "id", is
// answered as text or null. "id" is a number too but is tested apart, since its fallback is 1
// instead of 0.
constexpr std::string_view kCountColumns[] = {"calendar_prompt_count", "recording_prompt_count", "sessions_count",
                                              "total_items_count"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds the message from the same array that the check uses, so the two cannot drift apart.
template <std::size_t N>
std::string expected_list(const std::array<std::string_view, N>& names) {
  std::string text;
  // The first name gets only a quote, the last gets " or " before it and those between get a
  // comma: CAPTURE_METHODS gives "Input should be 'typed', 'voice' or 'skipped'".
  for (std::size_t i = 0; i < N; ++i) text += (i ? (i + 1 == N ? " or '" : ", '") : "'") + std::string(names[i]) + "'";
  return "Input should be " + text;
}

template <std::size_t N>
TextRule literal_rule(const std::array<std::string_view, N>& names) {
  // Copies the names into strings and reports a mismatch under "literal_error", the same type that
  // check_capture_method uses for a wrong method.
  return choice_rule(std::vector<std::string>(names.begin(), names.end()), "literal_error");
}

}  // namespace

bool is_explainer_name(std::string_view name) { return contains(EXPLAINER_NAMES, name); }

nlohmann::ordered_json onboarding_state_to_json(const database::Row& row) {
  nlohmann::ordered_json state;
  for (std::string_view column : kStateColumns) {
    // The result may be null, so both branches below test the pointer before they ask for the
    // value's type.
    const database::Value* value = row.find(column);
    const bool is_count = column == "id" || std::find(std::begin(kCountColumns), std::end(kCountColumns), column) !=
                                                std::end(kCountColumns);
    // A value of the wrong kind is treated like a missing one: text in "sessions_count" gives 0,
    // and a number in "user_name" gives null.
    if (is_count)
      state[std::string(column)] = value && value->is_int() ? value->as_int() : (column == "id" ? 1 : 0);
    else
      state[std::string(column)] = value && value->is_text() ? nlohmann::ordered_json(value->as_text()) : nullptr;
  }
  return state;
}

// The rule is built on the first call and kept until the program ends, so callers may hold the
// reference. Initialisation of a local static is thread-safe.
const TextRule& capture_method_rule() {
  static const TextRule rule = literal_rule(CAPTURE_METHODS);
  return rule;
}

const TextRule& event_type_rule() {
  static const TextRule rule = literal_rule(ONBOARDING_EVENT_TYPES);
  return rule;
}

// Parses the body into the optional members first, then gathers those that are set into `fields`.
// The pairs follow kColumns, not the body: a body with "user_name" before
// "first_launch_started_at" still yields "first_launch_started_at" first.
OnboardingStateUpdate OnboardingStateUpdate::parse(const http::Json& body) {
  auto update = parse_body<OnboardingStateUpdate>(body);
  // The test is whether the optional holds a value, not whether its text is empty, so a member
  // holding "" still yields a pair. The column names come from kColumns, never from the body's own
  // keys.
  for (const auto& [column, member] : kColumns)
    if (update.*member) update.fields.emplace_back(column, *(update.*member));
  return update;
}

// Covers the rule that a single field's check cannot express, since it depends on both event_type
// and metadata. Problems are added to the reader instead of being thrown here.
void OnboardingEvent::check_capture_method(http::BodyReader& reader, const OnboardingEvent& event) {
  // The contains test must come before the lookup below, because operator[] on a const JSON object
  // is undefined for a missing key.
  if (event.event_type != "first_capture" || !event.metadata.contains("method")) return;
  const auto& method = event.metadata["method"];
  // A null method passes both branches and counts as not given. The type is settled first because
  // get<std::string>() throws on anything but a string: 5 is reported as "string_type", "pen" as
  // "literal_error".
  if (!method.is_null() && !method.is_string())
    reader.add_issue("metadata", "method should be a string", "string_type");
  else if (method.is_string() && !contains(CAPTURE_METHODS, method.get<std::string>()))
    reader.add_issue("metadata", "method " + expected_list(CAPTURE_METHODS), "literal_error");
}

OnboardingEvent OnboardingEvent::parse(const http::Json& body) { return parse_body<OnboardingEvent>(body); }

}  // namespace zoral::models::shell
