// How a Google event entry becomes the columns of its google_calendar_events row: local time with
// offset, all-day dates, the attendee JSON every reader relies on, and meeting detection from
// conference entry points or links in the text. Pure functions; no database access.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zoral::services::integrations {

// An entry that cannot be mapped; the text names the field, never the entry's content.
class EventMappingError : public std::runtime_error {
 public:
  explicit EventMappingError(const std::string& field) : std::runtime_error("unreadable field " + field) {}
};

struct MeetingInfo {
  std::optional<std::string> meeting_type;  // google_meet, zoom, teams, webex, other
  std::optional<std::string> meeting_link;
};

// The mapped columns of one event row (the ids, source and stamps aside).
struct EventColumns {
  std::string google_event_id;
  std::string title;
  std::optional<std::string> description, location;
  std::optional<std::string> start_time, end_time, start_timezone, end_timezone;
  bool is_all_day = false;
  std::optional<std::string> recurring_event_id, recurrence_rule;
  MeetingInfo meeting;
  std::optional<std::string> attendees;  // the attendee JSON, or nothing without attendees
  std::optional<std::string> organizer_email, organizer_name;
  std::string status, visibility;
  std::optional<std::string> etag, html_link;
};

// ISO 8601 text ("Z" meaning UTC) as local time with the offset in force at that instant.
// Throws std::invalid_argument when the text is not a date-time.
std::string normalize_to_local_time(std::string_view iso_text);

MeetingInfo detect_meeting_info(const nlohmann::json& event);

// Throws EventMappingError naming the field that cannot be read.
EventColumns parse_google_event(const nlohmann::json& event);

}  // namespace zoral::services::integrations
