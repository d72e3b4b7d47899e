// Event mapping under a zone with daylight saving: instants become local time with the offset of
// their own date, all-day events keep Google's dates, the attendee JSON keeps its five keys, and
// meeting detection picks the right rule; an unreadable entry names its field, not its content.
#include "services/integrations/calendar_mapping.hpp"

#include <gtest/gtest.h>

#include "support/scoped_timezone.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using Json = nlohmann::json;

// The zone is pinned to New York so the expected offsets hold on whatever machine runs the test,
// and each offset follows the date converted, not the day the test runs.
TEST(CalendarMapping, InstantsBecomeLocalTimeWithTheOffsetOfTheirDate) {
  ScopedTimezone zone("America/New_York");
  // Five hours behind in winter, so the local day is the day before Google's.
  EXPECT_EQ(service::normalize_to_local_time("2026-03-02T01:30:00Z"), "2026-03-01T20:30:00-05:00");
  // Daylight saving is in force in July, so 12:00Z moves back four hours here, not five.
  EXPECT_EQ(service::normalize_to_local_time("2026-07-01T12:00:00Z"), "2026-07-01T08:00:00-04:00");
  // An input offset is honoured first: 14:00 at +02:00 is 12:00Z, which is 08:00 in New York. The
  // .250 comes out as six digits, while inputs without a fraction get none.
  EXPECT_EQ(service::normalize_to_local_time("2026-07-01T14:00:00.250+02:00"), "2026-07-01T08:00:00.250000-04:00");
  // Text that is no instant throws std::invalid_argument at this level; parse_google_event reports
  // the same kind of input as an EventMappingError that names the field.
  EXPECT_THROW(service::normalize_to_local_time("next tuesday"), std::invalid_argument);
}

TEST(CalendarMapping, TimedAndAllDayEventsMapToTheirColumns) {
  ScopedTimezone zone("America/New_York");
  // The event leaves out summary, status and visibility, so the checks below also cover their
  // fallbacks.
  const auto timed = service::parse_google_event(
      {{"id", "t1"},
       {"start", {{"dateTime", "2026-03-02T01:30:00Z"}, {"timeZone", "Europe/London"}}},
       {"end", {{"dateTime", "2026-03-02T02:30:00Z"}, {"timeZone", "Europe/London"}}},
       {"recurrence", {"RRULE:FREQ=WEEKLY", "EXDATE:20260309"}},
       {"organizer", {{"email", "o@x.com"}, {"displayName", "Org"}}},
       {"attendees", {{{"email", "a@x.com"}, {"organizer", true}}, {{"displayName", "No Mail"}, {"self", true}}}}});
  EXPECT_EQ(timed.title, "Untitled Event");
  // 01:30Z less five hours is 20:30 the day before. The Europe/London zone in the entry takes no
  // part in the conversion and is only kept beside it in start_timezone.
  EXPECT_EQ(timed.start_time, "2026-03-01T20:30:00-05:00");
  EXPECT_EQ(timed.end_time, "2026-03-01T21:30:00-05:00");
  EXPECT_EQ(timed.start_timezone, "Europe/London");
  EXPECT_FALSE(timed.is_all_day);
  // Only the RRULE line is taken from the recurrence list; the EXDATE line is left out.
  EXPECT_EQ(timed.recurrence_rule, "RRULE:FREQ=WEEKLY");
  EXPECT_EQ(timed.status, "confirmed");
  EXPECT_EQ(timed.visibility, "default");
  EXPECT_EQ(timed.organizer_name, "Org");
  // Both sides are parsed, so key order and spacing do not count here. A missing email or name
  // becomes null, a missing flag false and a missing response needsAction.
  EXPECT_EQ(Json::parse(*timed.attendees),
            Json::parse(R"([{"email": "a@x.com", "display_name": null, "response_status": "needsAction",
                             "is_organizer": true, "is_self": false},
                            {"email": null, "display_name": "No Mail", "response_status": "needsAction",
                             "is_organizer": false, "is_self": true}])"));
  // The raw text is checked as well, because the parsed comparison cannot see a change of key
  // order or of the spacing after colons and commas.
  EXPECT_TRUE(timed.attendees->starts_with(R"([{"email": "a@x.com", "display_name": null, "response_status")"));

  // 10 and 11 March: Google's exclusive end date is kept.
  const auto all_day = service::parse_google_event({{"id", "d1"},
                                                    {"summary", "Offsite"},
                                                    {"start", {{"date", "2026-03-10"}}},
                                                    {"end", {{"date", "2026-03-12"}}},
                                                    {"attendees", Json::array()}});
  // A start holding date instead of dateTime marks the event as all-day, and its dates pass
  // through with no time or offset, so the local zone cannot shift them.
  EXPECT_TRUE(all_day.is_all_day);
  EXPECT_EQ(all_day.start_time, "2026-03-10");
  EXPECT_EQ(all_day.end_time, "2026-03-12");
  EXPECT_FALSE(all_day.start_timezone);
  // An empty attendee array is stored as no value, not as the text "[]".
  EXPECT_FALSE(all_day.attendees);
}

TEST(CalendarMapping, MeetingDetectionTakesTheFirstRuleThatYields) {
  // The phone entry comes first on purpose: the link must come from the video entry, whatever its
  // position.
  const Json meet_entry = {{"entryPoints",
                            {{{"entryPointType", "phone"}, {"uri", "tel:+1"}},
                             {{"entryPointType", "video"}, {"uri", "https://meet.google.com/abc"}}}}};
  const Json other_entry = {{"entryPoints", {{{"entryPointType", "video"}, {"uri", "https://video.example/r/1"}}}}};
  // One row per event; nullopt in both columns means no meeting is detected. Conference data
  // outranks a link in the description, and in text zoom outranks meet even when the meet link
  // comes first. A link found in text ends before the closing quote or the space.
  struct Case {
    const char* name;
    Json event;
    std::optional<std::string> type, link;
  } cases[] = {
      {"conference video entry",
       {{"conferenceData", meet_entry}, {"description", "https://zoom.us/j/1"}},
       "google_meet",
       "https://meet.google.com/abc"},
      {"unknown conference host", {{"conferenceData", other_entry}}, "other", "https://video.example/r/1"},
      {"zoom wins over meet in text",
       {{"description", "Join https://meet.google.com/xyz-abc or <a href=\"https://acme.zoom.us/j/99?pwd=1\">"}},
       "zoom",
       "https://acme.zoom.us/j/99?pwd=1"},
      {"teams in the location",
       {{"location", "https://teams.microsoft.com/l/meetup-join/1 room 4"}},
       "teams",
       "https://teams.microsoft.com/l/meetup-join/1"},
      {"webex only in text", {{"description", "https://acme.webex.com/meet/1"}}, std::nullopt, std::nullopt},
      {"a host without path", {{"description", "https://zoom.us/"}}, std::nullopt, std::nullopt},
      {"nothing", {{"summary", "Lunch"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = service::detect_meeting_info(c.event);
    EXPECT_EQ(info.meeting_type, c.type) << c.name;
    EXPECT_EQ(info.meeting_link, c.link) << c.name;
  }
}

TEST(CalendarMapping, AnUnreadableEntryNamesTheFieldAndNotItsContent) {
  // The expected field is a dotted path. An attendee's field carries no index, and a missing id is
  // reported like a value of the wrong type.
  const struct {
    Json event;
    const char* field;
  } cases[] = {
      {{{"id", "e1"}, {"start", {{"dateTime", "secret agenda"}}}}, "start.dateTime"},
      {{{"id", "e2"}, {"summary", 42}}, "summary"},
      {{{"id", "e3"}, {"attendees", {{{"email", true}}}}}, "attendees.email"},
      {{{"summary", "no id"}}, "id"},
  };
  for (const auto& c : cases) {
    try {
      service::parse_google_event(c.event);
      // Reached only when nothing was thrown. An exception of another type passes the catch below
      // and fails the test too.
      ADD_FAILURE() << c.field;
    } catch (const service::EventMappingError& error) {
      // The whole message is compared, so adding any of the entry's content, such as "secret
      // agenda", would fail here.
      EXPECT_EQ(std::string(error.what()), std::string("unreadable field ") + c.field);
    }
  }
}

}  // namespace
}  // namespace zoral::test
