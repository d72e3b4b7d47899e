// The calendar service's edits against the fake Google: the bodies Google receives (local times
// with offset and zone, Meet through conferenceData, recurrence, attendees, no empty keys), a
// patch of only the given fields, the refusals that call nobody, deletes of events Google no
// longer has, and ids that must travel as one path segment.
#include "services/integrations/calendar_events.hpp"

#include <gtest/gtest.h>

#include "support/google_sync_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using Json = nlohmann::json;

// Creates, patches and deletes events through the calendar service and looks at up to three
// results of an edit: the requests the fake received, the event handed back and the rows stored
// locally. SetUp adds one account with a primary calendar and a read-only one and syncs both
// before any edit. Tests start from a draft, vary one part of it and find the requests by path;
// the fake keeps them for the whole test, so `back()` means the latest. The zone is fixed to
// Europe/Berlin, which gives the expected offsets: +01:00 in early March and +02:00 in July.
constexpr const char* kAda = "ada@example.com";
// The id is awkward on purpose. Unencoded, `#` would start a fragment and cut the path short, and
// the literal `%2F` would be decoded to a slash and split the segment.
constexpr const char* kCalendar = "team#1@group.calendar.google.com%2F";

class CalendarEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    ada = google.add_account(*db, kAda, "Ada");
    google.apis.put_calendar(kAda, {.id = kCalendar, .summary = "Team", .primary = true});
    google.apis.put_calendar(kAda, {.id = "holidays", .summary = "Holidays", .access_role = "reader"});
    // A failed assertion here makes gtest skip the test body, so no edit runs without its
    // calendars.
    ASSERT_TRUE(service::sync_calendars(*db, ada, kAda, google.settings()).success);
  }

  // Points into the fixture's storage, so the result must not outlive the test.
  service::CalendarAccount account() { return {ada, kAda, &google.storage}; }

  // The default times carry no offset, so the service has to read them as local time.
  service::NewCalendarEvent draft(const std::string& start = "2026-03-10T09:00:00",
                                  const std::string& end = "2026-03-10T10:00:00") {
    return {.calendar_id = kCalendar, .title = "Planning", .start_time = start, .end_time = end};
  }

  service::GoogleCalendarEventWithCalendar create(const service::NewCalendarEvent& event) {
    return service::create_event(*db, account(), event);
  }

  // Requests that reached the calendar's events (the listing, inserts, and one event's calls).
  std::vector<GoogleRequest> requests_to(const std::string& path) { return google.sign_in.google.requests_to(path); }
  // Matches by path alone, so a listing of the same calendar would count too. The tests that use
  // it therefore run no event sync.
  std::vector<GoogleRequest> inserts() { return requests_to(FakeGoogleCalendar::events_path(kCalendar)); }
  std::vector<GoogleRequest> event_requests(const service::GoogleCalendarEventWithCalendar& event) {
    return requests_to(FakeGoogleCalendar::event_path(kCalendar, *event.event.google_event_id));
  }
  std::int64_t stored_events() { return db.count("SELECT COUNT(*) FROM google_calendar_events"); }

  MigratedDatabase db;
  GoogleSyncFixture google;
  ScopedTimezone zone{"Europe/Berlin"};
  std::string ada;
};

TEST_F(CalendarEdits, ACreatedEventIsSentWithLocalOffsetAndZoneAndStoredAsGoogleReturnsIt) {
  auto event = draft();
  // Empty strings stand for fields left blank; the checks below expect their keys to be absent
  // from the body, not sent as empty text.
  event.description = "";
  event.location = "";
  event.recurrence_rule = "RRULE:FREQ=WEEKLY;COUNT=3";
  event.attendee_emails = {"bob@example.com", "cleo@example.com"};
  const auto created = create(event);

  ASSERT_EQ(inserts().size(), 1u);
  const auto request = inserts().front();
  EXPECT_EQ(request.param("sendUpdates"), "none");
  EXPECT_EQ(request.param("conferenceDataVersion"), "0");
  const auto body = Json::parse(request.body);
  // 10 March is before the change to summer time, so 09:00 in Berlin gets +01:00.
  EXPECT_EQ(body["start"]["dateTime"], "2026-03-10T09:00:00+01:00");
  EXPECT_EQ(body["start"]["timeZone"], "Europe/Berlin");
  EXPECT_EQ(body["end"]["dateTime"], "2026-03-10T10:00:00+01:00");
  EXPECT_FALSE(body.contains("description"));
  EXPECT_FALSE(body.contains("location"));
  EXPECT_FALSE(body.contains("conferenceData"));
  EXPECT_EQ(body["recurrence"], Json::array({"RRULE:FREQ=WEEKLY;COUNT=3"}));
  EXPECT_EQ(body["attendees"], Json::parse(R"([{"email": "bob@example.com"}, {"email": "cleo@example.com"}])"));

  EXPECT_EQ(created.event.title, "Planning");
  EXPECT_EQ(created.event.start_time, "2026-03-10T09:00:00+01:00");
  EXPECT_EQ(created.event.recurrence_rule, "RRULE:FREQ=WEEKLY;COUNT=3");
  EXPECT_EQ(created.calendar_name, "Team");
  EXPECT_EQ(created.account_email, kAda);
  // Attendees are stored as text, so the address is searched for within it.
  EXPECT_NE(created.event.attendees->find("cleo@example.com"), std::string::npos);
  EXPECT_EQ(stored_events(), 1);
}

TEST_F(CalendarEdits, TimesWithAnOffsetKeepItAndAllDayEventsSendDates) {
  const auto timed = create(draft("2026-07-01T09:00:00-04:00", "2026-07-01T10:30:00-04:00"));
  auto body = Json::parse(inserts().back().body);
  EXPECT_EQ(body["start"]["dateTime"], "2026-07-01T09:00:00-04:00");
  // 09:00 at -04:00 is 13:00 UTC, which is 15:00 in Berlin in July. The request keeps the offset
  // as given; only the stored copy is converted.
  EXPECT_EQ(timed.event.start_time, "2026-07-01T15:00:00+02:00");  // stored as local time

  // The end date is exclusive, so this event covers 28 and 29 March. Summer time starts on the
  // 29th, which makes the span 47 hours long; the dates must come through unshifted all the same.
  auto all_day = draft("2026-03-28", "2026-03-30");
  all_day.is_all_day = true;
  const auto stored = create(all_day);
  body = Json::parse(inserts().back().body);
  // The unused form is sent as an explicit null, which matters when the same shape is used in a
  // patch.
  EXPECT_EQ(body["start"], Json::parse(R"({"date": "2026-03-28", "dateTime": null})"));
  EXPECT_EQ(body["end"]["date"], "2026-03-30");
  EXPECT_TRUE(stored.event.is_all_day);
  EXPECT_EQ(stored.event.start_time, "2026-03-28T00:00:00");
}

TEST_F(CalendarEdits, MeetIsAskedThroughConferenceDataAndStoredOnceReturned) {
  auto event = draft();
  event.add_google_meet = true;
  const auto created = create(event);
  const auto request = inserts().back();
  // Google acts on conferenceData only when this parameter is at least 1; the first test shows 0
  // for an event without Meet.
  EXPECT_EQ(request.param("conferenceDataVersion"), "1");
  const auto create_request = Json::parse(request.body)["conferenceData"]["createRequest"];
  EXPECT_EQ(create_request["conferenceSolutionKey"]["type"], "hangoutsMeet");
  EXPECT_EQ(create_request["requestId"].get<std::string>().size(), 10u);
  EXPECT_EQ(created.event.meeting_type, "google_meet");
  EXPECT_NE(created.event.meeting_link->find("https://meet.google.com/"), std::string::npos);

  LogCapture log("zoral.integrations.calendar");
  // From here on the fake accepts the insert but returns no conference. That is not an error: the
  // event is still created, without a meeting type, and a warning is logged.
  google.apis.withhold_conferences(true);
  const auto without = create(event);
  EXPECT_FALSE(without.event.meeting_type.has_value());
  EXPECT_TRUE(log.contains("warning | Google Meet was requested but conferenceData is empty in response"));
}

TEST_F(CalendarEdits, RefusedCreationsCallNobodyAndStoreNothing) {
  auto no_address = draft();
  // One empty address among good ones refuses the whole event; it is not dropped silently.
  no_address.attendee_emails = {"bob@example.com", ""};
  // Since the end date is exclusive, the same day twice would be an event of no length.
  auto backwards_day = draft("2026-03-12", "2026-03-12");
  backwards_day.is_all_day = true;
  const std::vector<service::NewCalendarEvent> refused = {
      draft("2026-03-10T10:00:00", "2026-03-10T10:00:00"),  // ends as it starts
      draft("2026-03-10T10:00:00+01:00", "2026-03-10T09:30:00+01:00"),
      draft("2026-03-10T25:00:00", "2026-03-10T26:00:00"),  // does not read
      draft("2026-03-10", "2026-03-11"),                    // a timed event needs times
      backwards_day,
      no_address};
  for (const auto& event : refused)
    EXPECT_THROW(create(event), service::InvalidEventEdit) << event.start_time << " " << event.end_time;
  // No insert arrived at all, so the refusals come from the service before it contacts Google.
  EXPECT_TRUE(inserts().empty());
  EXPECT_EQ(stored_events(), 0);
}

TEST_F(CalendarEdits, GooglesRefusalReachesTheCallerAndNothingIsStored) {
  auto event = draft();
  event.calendar_id = "holidays";  // the account only reads it
  // Written as try and catch because the status has to be read from the error. Its type also shows
  // that the refusal came from Google and not from the service's own checks, which throw
  // InvalidEventEdit.
  try {
    create(event);
    FAIL() << "a reader's insert must fail";
  } catch (const integrations::google::GoogleApiError& error) {
    EXPECT_EQ(error.status(), 403);
  }
  EXPECT_EQ(stored_events(), 0);
}

TEST_F(CalendarEdits, AnUpdatePatchesOnlyTheGivenFieldsAndTheNextTokenListingCarriesIt) {
  const auto created = create(draft());
  const auto before = google.apis.event(kAda, kCalendar, *created.event.google_event_id);
  // Must run before the update: the token it stores makes the later listing ask only for what
  // changed since.
  const auto listing = service::sync_events(*db, ada, kAda, google.settings());  // stores a token
  ASSERT_TRUE(listing.success) << listing.error.value_or("");

  service::CalendarEventChanges changes;
  changes.title = "Planning, moved";
  const auto updated =
      service::update_event(*db, account(), kCalendar, *created.event.google_event_id, changes);
  ASSERT_TRUE(updated);
  const auto calls = event_requests(created);
  // A change of title needs no look at the current event, so the patch is the only call to it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls.front().method, "PATCH");
  EXPECT_EQ(calls.front().param("sendUpdates"), "none");
  // Compares the whole body, so a field sent without having been given would fail here.
  EXPECT_EQ(Json::parse(calls.front().body), Json::parse(R"({"summary": "Planning, moved"})"));
  EXPECT_EQ(updated->event.title, "Planning, moved");
  EXPECT_EQ(updated->event.start_time, created.event.start_time);

  const auto after = google.apis.event(kAda, kCalendar, *created.event.google_event_id);
  EXPECT_NE((*after)["etag"], (*before)["etag"]);
  EXPECT_EQ((*after)["start"], (*before)["start"]);
  const auto next = service::sync_events(*db, ada, kAda, google.settings());
  // The event is already stored locally, so the listing counts it as updated and not as added.
  EXPECT_EQ(next.events_updated, 1);
  EXPECT_EQ(next.events_added, 0);
}

TEST_F(CalendarEdits, NothingToChangeCallsNobodyAndAnswersTheStoredEvent) {
  const auto created = create(draft());
  // Empty changes are answered from the local row, as the equal id shows.
  const auto same = service::update_event(*db, account(), kCalendar, *created.event.google_event_id, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->event.base.id, created.event.base.id);
  EXPECT_TRUE(event_requests(created).empty());
  // An id that is not stored gives an empty result and no exception.
  EXPECT_FALSE(service::update_event(*db, account(), kCalendar, "unknown", {}));
}

TEST_F(CalendarEdits, TheAllDayFlagChangesTheFormOnlyWithBothTimes) {
  const auto created = create(draft());
  const auto& google_id = *created.event.google_event_id;
  struct Case {
    const char* name;
    service::CalendarEventChanges changes;
    const char* refusal;  // nullptr: accepted
  };
  // A lone end time is held against the event's current start: 08:00 lies before 09:00 and is
  // refused. Setting the flag to the value it already has is accepted but changes nothing.
  const std::vector<Case> cases = {
      {"flag alone", {.is_all_day = true}, "start_time and end_time are required to change is_all_day"},
      {"flag with start only", {.start_time = "2026-03-11", .is_all_day = true},
       "start_time and end_time are required to change is_all_day"},
      {"end before the current start", {.end_time = "2026-03-10T08:00:00"}, "end_time must be after start_time"},
      {"flag as it is", {.is_all_day = false}, nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    if (test.refusal) {
      try {
        service::update_event(*db, account(), kCalendar, google_id, test.changes);
        ADD_FAILURE() << "accepted";
      } catch (const service::InvalidEventEdit& error) {
        EXPECT_EQ(std::string(error.what()), test.refusal);
      }
    } else {
      EXPECT_TRUE(service::update_event(*db, account(), kCalendar, google_id, test.changes));
    }
  }
  // The service may read the event to check a partial change, so GET is allowed. This loop has to
  // come before the accepted changes below, whose requests have the same path.
  for (const auto& call : event_requests(created)) EXPECT_EQ(call.method, "GET");  // nothing patched

  const auto all_day = service::update_event(
      *db, account(), kCalendar, google_id,
      {.start_time = "2026-03-11", .end_time = "2026-03-12", .is_all_day = true});
  ASSERT_TRUE(all_day);
  EXPECT_TRUE(all_day->event.is_all_day);
  EXPECT_EQ(all_day->event.start_time, "2026-03-11T00:00:00");
  const auto patch = Json::parse(event_requests(created).back().body);
  // A patch merges into what Google holds, so without the null the old dateTime would remain
  // beside the new date.
  EXPECT_EQ(patch["start"], Json::parse(R"({"date": "2026-03-11", "dateTime": null})"));

  const auto timed = service::update_event(
      *db, account(), kCalendar, google_id,
      {.start_time = "2026-03-11T14:00:00", .end_time = "2026-03-11T15:00:00", .is_all_day = false});
  ASSERT_TRUE(timed);
  EXPECT_FALSE(timed->event.is_all_day);
  // Going back to a timed event also turns the stored start from a bare midnight into a time with
  // offset.
  EXPECT_EQ(timed->event.start_time, "2026-03-11T14:00:00+01:00");
}

TEST_F(CalendarEdits, DeletingSucceedsWhenGoogleNoLongerHasTheEvent) {
  const auto forgotten = create(draft());
  const auto cancelled = create(draft());
  google.apis.forget_event(kAda, kCalendar, *forgotten.event.google_event_id);   // 404
  google.apis.cancel_event(kAda, kCalendar, *cancelled.event.google_event_id);   // 410
  // In both cases the event is already gone at Google, which is what the caller wanted, so the
  // delete reports success and removes the local row.
  for (const auto* event : {&forgotten, &cancelled}) {
    EXPECT_TRUE(service::delete_event(*db, account(), kCalendar, *event->event.google_event_id));
    // Counts by id because the other event's row is still stored during the first round.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendar_events WHERE id = ?", {event->event.base.id}), 0);
  }
}

TEST_F(CalendarEdits, ADeleteGoogleRefusesKeepsTheLocalRow) {
  const auto created = create(draft());
  // The fault remains set for this path until clear_faults, so a repeated delete would fail as
  // well.
  google.sign_in.google.fail(FakeGoogleCalendar::event_path(kCalendar, *created.event.google_event_id), 500,
                             google_api_error_body(500, "INTERNAL", "Backend Error"));
  EXPECT_THROW(service::delete_event(*db, account(), kCalendar, *created.event.google_event_id),
               integrations::google::GoogleApiError);
  // The row must survive a failed delete, since Google still has the event and the caller can try
  // again, as the next lines do.
  EXPECT_EQ(stored_events(), 1);

  google.sign_in.google.clear_faults();
  EXPECT_TRUE(service::delete_event(*db, account(), kCalendar, *created.event.google_event_id));
  EXPECT_EQ(stored_events(), 0);
  EXPECT_EQ(event_requests(created).back().param("sendUpdates"), "none");
  // The fake keeps a deleted event and marks it cancelled, so the deletion can be confirmed on its
  // side too.
  EXPECT_EQ((*google.apis.event(kAda, kCalendar, *created.event.google_event_id))["status"], "cancelled");
}

}  // namespace
}  // namespace zoral::test
