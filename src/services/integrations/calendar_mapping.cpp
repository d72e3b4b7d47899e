// Event mapping. Meeting links are found with RE2 (linear on any description); the attendee JSON
// keeps Google's order and always the same five keys in the same order.
#include "services/integrations/calendar_mapping.hpp"

#include <re2/re2.h>

#include <array>

#include "utils/json.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::integrations {
namespace {

using Json = nlohmann::json;

// Flattens one Google event in JSON into the values of a table row. parse_google_event drives it
// through small typed readers that all rest on member, where missing and null are alike and a
// wrong type throws, so one unreadable field fails the whole event. detect_meeting_info is more
// lenient: it passes over what it cannot read, and tries the conference entry points before links
// in the text. Date-times are rewritten by normalize_to_local_time, while all-day dates are kept
// as they came.
struct KnownHost {
  std::string_view host;
  std::string_view type;
};

// The order decides between hosts when an address holds several.
constexpr std::array<KnownHost, 4> kConferenceHosts = {{
    {"meet.google.com", "google_meet"},
    {"zoom.us", "zoom"},
    {"teams.microsoft.com", "teams"},
    {"webex.com", "webex"},
}};

// Does not own its pattern; the pointer leads to a static in text_patterns.
struct TextPattern {
  const re2::RE2* pattern;
  std::string_view type;
};

// The path of a link runs to the first white space, angle bracket or quote.
const std::array<TextPattern, 3>& text_patterns() {
  static const re2::RE2 zoom(R"((https://[\w.\-]*zoom\.us/[^\s<>"']+))");
  static const re2::RE2 meet(R"((https://meet\.google\.com/[^\s<>"']+))");
  static const re2::RE2 teams(R"((https://teams\.microsoft\.com/[^\s<>"']+))");
  static const std::array<TextPattern, 3> patterns = {{{&zoom, "zoom"}, {&meet, "google_meet"}, {&teams, "teams"}}};
  return patterns;
}

// The member when present and not null; a member of another type than `is_type` fails the mapping.
template <class Check>
const Json* member(const Json& object, const char* key, Check is_type, const std::string& field) {
  // A value that is no object simply has no members; callers that must reject one have to test for
  // it themselves, as attendee_json does.
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  if (!is_type(*found)) throw EventMappingError(field);
  // Points into the caller's JSON, so it holds only as long as that object lives unchanged.
  return &*found;
}

// An empty string is a present value here; only a missing or null member gives nothing.
std::optional<std::string> text_member(const Json& object, const char* key, const std::string& field) {
  const auto* value = member(
      object, key, [](const Json& v) { return v.is_string(); }, field);
  return value ? std::optional<std::string>(value->get<std::string>()) : std::nullopt;
}

// Absent and null read as false, but the string "true" fails the mapping.
bool flag_member(const Json& object, const char* key, const std::string& field) {
  const auto* value = member(
      object, key, [](const Json& v) { return v.is_boolean(); }, field);
  return value && value->get<bool>();
}

const Json& object_member(const Json& object, const char* key, const std::string& field) {
  // Static because a reference is returned: a local object would be gone by then. Lookups in the
  // empty object find nothing, so callers need no case for a missing member.
  static const Json empty = Json::object();
  const auto* value = member(
      object, key, [](const Json& v) { return v.is_object(); }, field);
  return value ? *value : empty;
}

const Json& array_member(const Json& object, const char* key, const std::string& field) {
  static const Json empty = Json::array();
  const auto* value = member(
      object, key, [](const Json& v) { return v.is_array(); }, field);
  return value ? *value : empty;
}

// Looks anywhere in the address, so "acme.webex.com" counts as webex; an address with none of the
// known hosts is "other".
std::string conference_type(std::string_view uri) {
  for (const auto& known : kConferenceHosts)
    if (uri.find(known.host) != std::string_view::npos) return std::string(known.type);
  return "other";
}

std::optional<MeetingInfo> from_entry_points(const Json& event) {
  const auto conference = event.find("conferenceData");
  if (conference == event.end() || !conference->is_object()) return std::nullopt;
  const auto entry_points = conference->find("entryPoints");
  if (entry_points == conference->end() || !entry_points->is_array()) return std::nullopt;
  for (const auto& entry : *entry_points) {
    // value() throws on anything but an object, so that is tested first. An entry without a type
    // yields null, which differs from "video" and is skipped like a phone entry.
    if (!entry.is_object() || entry.value("entryPointType", Json()) != "video") continue;
    const std::string uri = entry.contains("uri") && entry["uri"].is_string() ? entry["uri"].get<std::string>() : "";
    // The first video entry ends the search; later ones are not looked at.
    return MeetingInfo{conference_type(uri), uri};
  }
  return std::nullopt;
}

std::string text_or_empty(const Json& event, const char* key) {
  const auto found = event.find(key);
  return found != event.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<MeetingInfo> from_text(const Json& event) {
  // The blank keeps the two texts apart. Without it a link ending the description would swallow
  // the start of the location: ".../j/1" and "Room 4" would give ".../j/1Room".
  const std::string text = text_or_empty(event, "description") + " " + text_or_empty(event, "location");
  // The order of the patterns decides, not the place in the text: with a Teams link first and a
  // Zoom link after it, the result is zoom.
  for (const auto& [pattern, type] : text_patterns()) {
    std::string link;
    // PartialMatch finds the pattern anywhere in the text, and its outer parentheses are the group
    // that fills link.
    if (re2::RE2::PartialMatch(text, *pattern, &link)) return MeetingInfo{std::string(type), link};
  }
  return std::nullopt;
}

// For all-day events both times are bare dates and the zones stay absent.
struct EventTimes {
  std::optional<std::string> start, end, start_zone, end_zone;
  bool all_day = false;
};

std::optional<std::string> local_date_time(const Json& bound, const std::string& field) {
  const auto text = text_member(bound, "dateTime", field + ".dateTime");
  if (!text) return std::nullopt;
  try {
    return normalize_to_local_time(*text);
  } catch (const std::invalid_argument&) {
    // The parser's error is replaced by one that names the path, such as "start.dateTime", as
    // parse_google_event promises its callers.
    throw EventMappingError(field + ".dateTime");
  }
}

EventTimes event_times(const Json& event) {
  const Json& start = object_member(event, "start", "start");
  const Json& end = object_member(event, "end", "end");
  EventTimes times;
  // A date under start decides for both bounds: the end is then read only as a date.
  if (const auto start_date = text_member(start, "date", "start.date")) {
    times.all_day = true;
    times.start = start_date;
    times.end = text_member(end, "date", "end.date");
    return times;
  }
  // An event with neither form keeps its times absent instead of failing.
  times.start = local_date_time(start, "start");
  times.end = local_date_time(end, "end");
  // The stored time carries the local offset, so the zone Google named would be lost if it were
  // not kept separately.
  times.start_zone = text_member(start, "timeZone", "start.timeZone");
  times.end_zone = text_member(end, "timeZone", "end.timeZone");
  return times;
}

std::optional<std::string> attendee_json(const Json& event) {
  const Json& attendees = array_member(event, "attendees", "attendees");
  if (attendees.empty()) return std::nullopt;
  // ordered_json keeps keys as inserted; the plain Json type would sort them by name.
  nlohmann::ordered_json stored = nlohmann::ordered_json::array();
  for (const auto& attendee : attendees) {
    // Without this test, member would see an element that is no object as one without fields, and
    // an attendee of nulls would be stored.
    if (!attendee.is_object()) throw EventMappingError("attendees");
    const auto email = text_member(attendee, "email", "attendees.email");
    const auto name = text_member(attendee, "displayName", "attendees.displayName");
    // An absent text becomes a JSON null, so the key is there for every attendee.
    stored.push_back({{"email", email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json()},
                      {"display_name", name ? nlohmann::ordered_json(*name) : nlohmann::ordered_json()},
                      {"response_status",
                       text_member(attendee, "responseStatus", "attendees.responseStatus").value_or("needsAction")},
                      {"is_organizer", flag_member(attendee, "organizer", "attendees.organizer")},
                      {"is_self", flag_member(attendee, "self", "attendees.self")}});
  }
  return utils::dump_spaced_ascii(stored);
}

std::optional<std::string> first_recurrence(const Json& event) {
  const Json& recurrence = array_member(event, "recurrence", "recurrence");
  if (recurrence.empty()) return std::nullopt;
  // Only the first entry is stored, and only that one is checked for its type.
  if (!recurrence.front().is_string()) throw EventMappingError("recurrence");
  return recurrence.front().get<std::string>();
}

}  // namespace

std::string normalize_to_local_time(std::string_view iso_text) {
  const auto parsed = utils::parse_datetime(iso_text);
  if (!parsed) throw std::invalid_argument("not an ISO 8601 date-time");
  // "2024-07-01T08:00:00Z" becomes 10:00 with +02:00 where local time is two hours ahead of UTC.
  return utils::format_iso(utils::local_at(utils::to_instant(*parsed)));
}

MeetingInfo detect_meeting_info(const Json& event) {
  // Answers with both fields absent rather than throwing, unlike parse_google_event.
  if (!event.is_object()) return {};
  if (auto info = from_entry_points(event)) return *info;
  if (auto info = from_text(event)) return *info;
  return {};
}

EventColumns parse_google_event(const Json& event) {
  if (!event.is_object()) throw EventMappingError("event");
  EventColumns columns;
  columns.google_event_id = text_member(event, "id", "id").value_or("");
  // Missing, null and empty ids all end here, since the row could not be found again without one.
  if (columns.google_event_id.empty()) throw EventMappingError("id");
  // The default stands in for a missing or null title only; an empty one stays empty.
  columns.title = text_member(event, "summary", "summary").value_or("Untitled Event");
  columns.description = text_member(event, "description", "description");
  columns.location = text_member(event, "location", "location");
  const auto times = event_times(event);
  columns.start_time = times.start;
  columns.end_time = times.end;
  columns.start_timezone = times.start_zone;
  columns.end_timezone = times.end_zone;
  columns.is_all_day = times.all_day;
  columns.recurring_event_id = text_member(event, "recurringEventId", "recurringEventId");
  columns.recurrence_rule = first_recurrence(event);
  columns.meeting = detect_meeting_info(event);
  columns.attendees = attendee_json(event);
  const Json& organizer = object_member(event, "organizer", "organizer");
  columns.organizer_email = text_member(organizer, "email", "organizer.email");
  columns.organizer_name = text_member(organizer, "displayName", "organizer.displayName");
  columns.status = text_member(event, "status", "status").value_or("confirmed");
  columns.visibility = text_member(event, "visibility", "visibility").value_or("default");
  columns.etag = text_member(event, "etag", "etag");
  columns.html_link = text_member(event, "htmlLink", "htmlLink");
  return columns;
}

}  // namespace zoral::services::integrations
