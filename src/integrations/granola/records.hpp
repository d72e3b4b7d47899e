// What the Granola import reads out of a Granola document: its attendees, transcript segments
// and the meeting they make, with Granola's times parsed. Pure conversions of parsed JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/timezone.hpp"

namespace zoral::integrations::granola {

struct GranolaAttendee {
  std::optional<std::string> email, name, title, response_status;
};

struct GranolaTranscriptSegment {
  std::string source = "system";  // "microphone" (the user's own voice) or "system"
  std::string text;
  std::optional<utils::DateTime> start_timestamp, end_timestamp;
  std::optional<double> confidence;
  std::optional<std::string> speaker;
};

struct GranolaMeeting {
  std::string id, title;
  std::optional<utils::DateTime> created_at, updated_at, meeting_date;
  std::string notes_html;
  std::vector<GranolaTranscriptSegment> transcript_segments;
  std::vector<GranolaAttendee> attendees;
  std::optional<std::string> meeting_link;
  std::optional<std::int64_t> duration_minutes;

  bool has_transcript() const { return !transcript_segments.empty(); }
  // The names of the attendees that have one, in order.
  std::vector<std::string> attendee_names() const;
};

// The member `key` of an object; null for an absent key or anything but an object.
const nlohmann::json& json_member(const nlohmann::json& object, const char* key);
// The member as text; nothing when it is absent or not a string.
std::optional<std::string> json_text(const nlohmann::json& object, const char* key);

// A Granola time: ISO 8601, "Z" read as +00:00; nothing for an empty, absent or unreadable value.
// A time without offset stays without one (it is read as local time wherever an instant is needed).
std::optional<utils::DateTime> parse_granola_time(const nlohmann::json& value);

// The document's attendee list: `people.attendees` when present and non-empty, else `attendees`.
const nlohmann::json& attendee_list(const nlohmann::json& document);
// The document's `title`, or "Untitled Meeting" when empty or absent.
std::string meeting_title(const nlohmann::json& document);

// The segments of a transcript list; entries that are not objects are passed over.
std::vector<GranolaTranscriptSegment> transcript_segments(const nlohmann::json& entries);

// The meeting of a document (cache or API) with its converted notes and its segments.
GranolaMeeting build_meeting(const nlohmann::json& document, std::string notes_html,
                             std::vector<GranolaTranscriptSegment> segments);

}  // namespace zoral::integrations::granola
