// Reading Granola documents into meetings: every key is checked for its type, so a document of
// unexpected shape yields empty fields, never an exception.
#include "integrations/granola/records.hpp"

#include <chrono>

namespace zoral::integrations::granola {
namespace {

using nlohmann::json;

// An object entry gives whichever of the four fields are text, even if that is none of them; a
// plain string is taken as the name alone. Entries of other types are dropped, and a missing list
// gives no attendees.
std::vector<GranolaAttendee> attendees_of(const json& document) {
  std::vector<GranolaAttendee> attendees;
  const json& list = attendee_list(document);
  if (!list.is_array()) return attendees;
  for (const json& entry : list) {
    if (entry.is_object()) {
      attendees.push_back({json_text(entry, "email"), json_text(entry, "name"), json_text(entry, "title"),
                           json_text(entry, "response_status")});
    } else if (entry.is_string()) {
      attendees.push_back({std::nullopt, entry.get<std::string>(), std::nullopt, std::nullopt});
    }
  }
  return attendees;
}

// Whole minutes from the first segment's start to the last one's end; nothing for fewer than two
// segments or an unknown end.
std::optional<std::int64_t> duration_of(const std::vector<GranolaTranscriptSegment>& segments) {
  if (segments.size() < 2) return std::nullopt;
  // First and last mean list order: nothing here sorts the segments or looks for the earliest and
  // latest times.
  const auto& start = segments.front().start_timestamp;
  const auto& end = segments.back().end_timestamp;
  if (!start || !end) return std::nullopt;
  const auto elapsed = utils::to_instant(*end) - utils::to_instant(*start);
  // The cast cuts towards zero: 59 s give 0 minutes and 119 s give 1. An end before the start
  // gives a negative count, or 0 within the first minute.
  return std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
}

}  // namespace

const json& json_member(const json& object, const char* key) {
  // One null value for the whole program, so a reference to it stays valid. Null passed back in as
  // `object` gives null again, which lets callers nest calls, as for `people` and `attendees`,
  // without checking each step. A found member is a reference into `object` and lives only as long
  // as that does.
  static const json absent;
  if (!object.is_object()) return absent;
  const auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

std::optional<std::string> json_text(const json& object, const char* key) {
  const json& value = json_member(object, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::vector<std::string> GranolaMeeting::attendee_names() const {
  std::vector<std::string> names;
  for (const auto& attendee : attendees)
    if (attendee.name && !attendee.name->empty()) names.push_back(*attendee.name);
  return names;
}

// Rewrites a final "Z" to an explicit offset before parsing, so "10:00:00Z" is read as
// "10:00:00+00:00". Only a capital Z at the very end is replaced.
std::optional<utils::DateTime> parse_granola_time(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (text.empty()) return std::nullopt;
  if (text.back() == 'Z') text.replace(text.size() - 1, 1, "+00:00");
  return utils::parse_datetime(text);
}

// An empty list under `people` does not hide a filled one at the top level. The result may be null
// or something other than a list, so callers test it before looping.
const json& attendee_list(const json& document) {
  const json& from_people = json_member(json_member(document, "people"), "attendees");
  if (from_people.is_array() && !from_people.empty()) return from_people;
  return json_member(document, "attendees");
}

std::string meeting_title(const json& document) {
  auto title = json_text(document, "title");
  return title && !title->empty() ? *title : "Untitled Meeting";
}

// Keeps the order of the entries, which the meeting's date and duration depend on. An entry with
// missing fields still becomes a segment: the source falls back to "system", the text to "", and
// the rest stay empty.
std::vector<GranolaTranscriptSegment> transcript_segments(const json& entries) {
  std::vector<GranolaTranscriptSegment> segments;
  if (!entries.is_array()) return segments;
  segments.reserve(entries.size());
  for (const json& entry : entries) {
    if (!entry.is_object()) continue;
    GranolaTranscriptSegment segment;
    segment.source = json_text(entry, "source").value_or("system");
    segment.text = json_text(entry, "text").value_or("");
    segment.start_timestamp = parse_granola_time(json_member(entry, "start_timestamp"));
    segment.end_timestamp = parse_granola_time(json_member(entry, "end_timestamp"));
    // Whole numbers are accepted as well as fractions; a number written as text leaves the
    // confidence empty.
    if (const json& confidence = json_member(entry, "confidence"); confidence.is_number())
      segment.confidence = confidence.get<double>();
    segment.speaker = json_text(entry, "speaker");
    segments.push_back(std::move(segment));
  }
  return segments;
}

// Combines the document's own fields with notes and segments prepared by the caller. Both are
// taken by value and moved into the meeting, so a caller that moves them in pays for no copy.
GranolaMeeting build_meeting(const json& document, std::string notes_html,
                             std::vector<GranolaTranscriptSegment> segments) {
  GranolaMeeting meeting;
  meeting.id = json_text(document, "id").value_or("");
  meeting.title = meeting_title(document);
  meeting.created_at = parse_granola_time(json_member(document, "created_at"));
  meeting.updated_at = parse_granola_time(json_member(document, "updated_at"));
  if (!meeting.updated_at) meeting.updated_at = meeting.created_at;
  // The start of the first segment is preferred, as a document may be created at another time than
  // the talk. If that segment has no start, later ones are not tried and created_at is used.
  meeting.meeting_date = !segments.empty() && segments.front().start_timestamp ? segments.front().start_timestamp
                                                                                : meeting.created_at;
  // This and the meeting date read `segments`, so both must come before the move below empties it.
  meeting.duration_minutes = duration_of(segments);
  meeting.notes_html = std::move(notes_html);
  meeting.transcript_segments = std::move(segments);
  meeting.attendees = attendees_of(document);
  meeting.meeting_link = json_text(document, "meeting_link");
  return meeting;
}

}  // namespace zoral::integrations::granola
