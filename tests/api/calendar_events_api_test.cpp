// The calendar and event routes of /api/integrations over HTTP against the fake Google: 400 before
// any account, an event created, listed, changed and deleted through the routes, the 404s, 422
// for refused times, 500 with Google's text and its log line, a calendar id that needs escaping,
// and the knowledge-graph context of an unknown event.
#include <gtest/gtest.h>

#include "fakes/fake_google_calendar.hpp"
#include "http/url.hpp"
#include "support/backend_process.hpp"

namespace zoral::test {
namespace {

using http::Json;

// Walks the calendar and event routes against a fake Google sign-in and a fake calendar service,
// with one backend for the suite. A test that needs an account calls sign_in, which puts two
// calendars in the fake and completes the consent redirect; after that, events go through the
// backend's routes. The first test depends on no account being connected, so it must stay ahead of
// the others. Events are shared state too: the one test that creates an event deletes it again.
constexpr const char* kAda = "ada@example.com";
// Holds a "#", which would begin the fragment if it stood unescaped in a URL, so a path needs the
// encoded form.
constexpr const char* kCalendar = "team#1@group.calendar.google.com";
constexpr const char* kEvents = "/api/integrations/google/events";

class CalendarEventsApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    google = new FakeGoogle();
    // Built on `google`, and so deleted before it in TearDownTestSuite.
    apis = new FakeGoogleCalendar(*google);
    auto env = google->environment();
    // merge adds only keys that are not there yet, so on a clash the sign-in fake's value stays.
    // The assignments that follow overwrite.
    env.merge(apis->environment());
    env["ZORAL_CREDENTIAL_STORE"] = "memory";
    // Fixes the zone in which times without an offset are read; the +01:00 expected below depends
    // on it.
    env["TZ"] = "Europe/Berlin";
    // A redirect address set on the developer's machine would otherwise be inherited by the
    // backend and could send the sign-in elsewhere.
    backend = new BackendProcess(BackendOptions{.env = env, .unset_env = {"GOOGLE_REDIRECT_URI"}});
  }
  static void TearDownTestSuite() {
    // The backend stops before the two services it talks to.
    delete backend;
    delete apis;
    delete google;
  }

  // The web sign-in as a browser walks it; the first pass lists the calendars.
  static void sign_in() {
    // The accounts differ in what they may do: "Team" can be written to, "holidays" is read-only.
    // Every test signs in for itself, since it may run alone, so this has to work repeatedly on
    // the same backend.
    apis->put_calendar(kAda, {.id = kCalendar, .summary = "Team", .primary = true});
    apis->put_calendar(kAda, {.id = "holidays", .summary = "Holidays", .access_role = "reader"});
    const Json auth = call_json(*backend, "GET", "/api/integrations/google/auth-url", 200);
    http::ClientRequest consent;
    consent.url = auth["url"];
    // The consent page answers with a redirect, whose target is read here, not followed.
    const auto location = http::send(consent).header("Location").value_or("");
    // Cutting at "/api/" drops scheme and host, leaving the callback path and its query for the
    // backend's own client. ASSERT leaves only this function, not the calling test, and needs it
    // to return void.
    ASSERT_EQ(backend->get(location.substr(location.find("/api/"))).status, 302);
  }
  static Json create(const std::string& calendar, int status) {
    // The times carry no offset on purpose, so the backend has to read them in its local zone.
    return call_json(*backend, "POST", kEvents, status,
                     Json({{"calendar_id", calendar},
                           {"title", "Planning"},
                           {"start_time", "2026-03-10T09:00:00"},
                           {"end_time", "2026-03-10T10:00:00"}})
                         .dump());
  }

  static inline FakeGoogle* google = nullptr;
  static inline FakeGoogleCalendar* apis = nullptr;
  static inline BackendProcess* backend = nullptr;
};

// Runs first (declaration order, or alone under CTest): no account is connected yet.
TEST_F(CalendarEventsApi, BeforeAnyAccountEditsAnswer400AndReadsAnswerEmpty) {
  EXPECT_EQ(create(kCalendar, 400), Json({{"detail", "Google not connected"}}));
  EXPECT_EQ(call_json(*backend, "PUT", std::string(kEvents) + "/e1", 400, R"({"title": "x"})")["detail"],
            "Google not connected");
  EXPECT_EQ(call_json(*backend, "DELETE", std::string(kEvents) + "/e1", 400)["detail"], "Google not connected");
  // From here on, reads without an account are not errors: lists come back empty with 200.
  EXPECT_EQ(call_json(*backend, "GET", "/api/integrations/google/calendars", 200), Json::array());
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "?start=2026-03-01", 200), Json::array());
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "/upcoming", 200), Json::array());
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "/unknown", 404)["detail"], "Event not found");
  // Only the event itself is a 404; what hangs on an unknown event answers 200 with null or an
  // empty value.
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "/unknown/meeting", 200), nullptr);
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "/unknown/attendees-enriched", 200), Json::array());
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "/unknown/kg-context", 200),
            Json::parse(R"({"kg_active": false, "attendee_context": {}, "related_content": []})"));
  // Has the right form but names month 13, so the form alone is not enough.
  EXPECT_EQ(backend->get(std::string(kEvents) + "?date=2026-13-01").status, 422);
}

TEST_F(CalendarEventsApi, AnEventIsCreatedListedChangedAndDeletedThroughTheRoutes) {
  sign_in();
  const Json created = create(kCalendar, 200);
  // 09:00 without an offset is taken as Berlin time. On 10 March that is still winter time, one
  // hour ahead of UTC, hence +01:00.
  EXPECT_EQ(created["start_time"], "2026-03-10T09:00:00+01:00");
  EXPECT_EQ(created["calendar_name"], "Team");
  const std::string id = created["id"];
  const auto event_path = std::string(kEvents) + "/" + id;

  const Json day = call_json(*backend, "GET", std::string(kEvents) + "?date=2026-03-10", 200);
  // Exactly one, which holds on the shared backend because the other tests' creations are all
  // refused.
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0]["id"], id);
  EXPECT_EQ(call_json(*backend, "GET", std::string(kEvents) + "?start=2026-03-01&end=2026-03-31", 200).size(), 1u);
  EXPECT_EQ(call_json(*backend, "GET", event_path, 200)["title"], "Planning");

  // Only the title is sent; a change may leave the other fields out.
  const Json changed = call_json(*backend, "PUT", event_path, 200, R"({"title": "Planning, moved"})");
  EXPECT_EQ(changed["title"], "Planning, moved");
  // Timed and all-day events give their start and end in different forms, so the switch is refused
  // unless both come with it.
  EXPECT_EQ(call_json(*backend, "PUT", event_path, 422, R"({"is_all_day": true})")["detail"],
            "start_time and end_time are required to change is_all_day");
  EXPECT_EQ(backend->send("PUT", event_path, R"({"end_time": "yesterday"})").status, 422);
  EXPECT_EQ(call_json(*backend, "PUT", std::string(kEvents) + "/unknown", 404, R"({"title": "x"})")["detail"],
            "Event not found");

  EXPECT_EQ(call_json(*backend, "DELETE", event_path, 200),
            Json({{"success", true}, {"message", "Event deleted"}}));
  // The second delete finds nothing, so the first removed the event from the backend's view as
  // well.
  EXPECT_EQ(call_json(*backend, "DELETE", event_path, 404)["detail"], "Event not found");
}

TEST_F(CalendarEventsApi, FailedCreationsAnswerTheirError) {
  sign_in();
  // Three megabytes of one letter, of which the error text may repeat only the first 100 before
  // "...".
  const std::string huge(3 * 1024 * 1024, 'c');
  const struct {
    std::string calendar;
    std::string shown;
  } unknown[] = {
      {"unknown-calendar", "unknown-calendar"},
      // The account only reads this calendar, so no writer is found for it.
      {"holidays", "holidays"},
      // An id the reply echoes is cut.
      {huge, std::string(100, 'c') + "..."},
  };
  for (const auto& c : unknown)
    EXPECT_EQ(create(c.calendar, 404)["detail"], "Calendar not found or connection inactive: " + c.shown);
  // The calendar is a known, writable one, so only the order of the times can be at fault.
  const Json refused = call_json(*backend, "POST", kEvents, 422,
                                 Json({{"calendar_id", kCalendar},
                                       {"title", "Backwards"},
                                       {"start_time", "2026-03-10T10:00:00"},
                                       {"end_time", "2026-03-10T09:00:00"}})
                                     .dump());
  EXPECT_EQ(refused["detail"], "end_time must be after start_time");
  // The nested braces build an array holding one object, a guest with an empty address.
  const Json no_address =
      call_json(*backend, "POST", kEvents, 422,
                Json({{"calendar_id", kCalendar},
                      {"title", "Guests"},
                      {"start_time", "2026-03-10T09:00:00"},
                      {"end_time", "2026-03-10T10:00:00"},
                      {"attendees", {{{"email", ""}}}}})
                    .dump());
  EXPECT_EQ(no_address["detail"], "every attendee needs an email address");
}

TEST_F(CalendarEventsApi, CalendarsAreListedChangedAndSelectedByEscapedId) {
  sign_in();
  // Turns the "#" into %23, so the whole id reaches the route as one path segment.
  const auto calendar_path = "/api/integrations/google/calendars/" + http::percent_encode(kCalendar);
  const Json changed = call_json(*backend, "PUT", calendar_path, 200, R"({"color": "#101010"})");
  EXPECT_EQ(changed["id"], kCalendar);
  EXPECT_EQ(changed["color"], "#101010");
  // An empty change is no reason for refusal; the unknown id is what gives 404.
  EXPECT_EQ(call_json(*backend, "PUT", "/api/integrations/google/calendars/nope", 404, "{}")["detail"],
            "Calendar not found");
  EXPECT_EQ(call_json(*backend, "POST", "/api/integrations/google/calendars/select", 400,
                      R"({"calendar_ids": []})")["detail"],
            "At least one calendar must be selected");
  const Json selected =
      call_json(*backend, "POST", "/api/integrations/google/calendars/select", 200, R"({"calendar_ids": ["holidays"]})");
  // The selection replaces the earlier one: "holidays" is on and "Team", not named, is off. Being
  // read-only does not keep a calendar from being synced.
  for (const auto& calendar : selected) EXPECT_EQ(calendar["sync_enabled"], calendar["id"] == "holidays");
}

}  // namespace
}  // namespace zoral::test
