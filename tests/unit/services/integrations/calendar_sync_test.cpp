// The calendar mirror against the fake Google: the calendar list (colours, paging, hidden and
// removed calendars, the user's choice kept, one calendar in two accounts), event listings (the
// first windowed and ordered, incremental ones by token, 410 and one relisting that drops what
// Google deleted meanwhile, listings past 2,500 events, the safety cap) and the attendee step.
#include "services/integrations/calendar_sync.hpp"

#include <gtest/gtest.h>

#include "services/integrations/google_sync.hpp"
#include "services/people/person_interactions.hpp"
#include "support/google_sync_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using Json = nlohmann::json;
using std::chrono::hours;


// A timed event `from_now` away, one hour long, in UTC as Google may give it.
Json timed_event(const std::string& id, hours from_now, Json extra = Json::object()) {
  // Cutting to whole seconds keeps fractions out of the generated dateTime values.
  const auto start = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + from_now);
  Json event = {
      {"id", id},
      {"summary", "Event " + id},
      {"start", {{"dateTime", utils::format_iso(utils::utc_datetime(start), utils::ZeroOffset::z)}}},
      {"end", {{"dateTime", utils::format_iso(utils::utc_datetime(start + hours(1)), utils::ZeroOffset::z)}}}};
  // Keys in extra replace those set above, so a test can override the summary or add fields such
  // as attendees or a location of the wrong type.
  event.update(extra);
  return event;
}

// Fixture with one connected account, whose connection id is kept in ada. Tests put calendars and
// events into the fake Google, run sync_list first so that the calendar rows exist, then
// sync_events to fill them.
class CalendarSync : public ::testing::Test {
 protected:
  void SetUp() override { ada = google.add_account(*db, kAda, "Ada"); }

  // The calendar is primary because a new row starts with sync enabled only for a primary
  // calendar; other calendars must be enabled by hand before their events are read.
  void primary_calendar(const std::string& email = kAda, const std::string& id = "primary-cal") {
    google.apis.put_calendar(email, {.id = id, .summary = "Main", .primary = true});
  }
  service::SyncResult sync_list(const std::string& connection_id, const std::string& email = kAda) {
    return service::sync_calendars(*db, connection_id, email, google.settings());
  }
  // Takes its own settings and works on ada's account; the overload without arguments uses the
  // fixture's settings.
  service::SyncResult sync_events(service::SyncSettings settings) {
    return service::sync_events(*db, ada, kAda, settings);
  }
  service::SyncResult sync_events() { return sync_events(google.settings()); }
  std::int64_t events() { return db.count("SELECT COUNT(*) FROM google_calendar_events"); }
  // Empty when no sync token is stored. The calendar's row must already exist, since the query
  // result is dereferenced unchecked.
  std::optional<std::string> token(const std::string& calendar = "primary-cal") {
    return db->query_one("SELECT sync_token FROM google_calendars WHERE id = ?", {calendar})->text("sync_token");
  }
  // Returns the requests made to one calendar's event listing, including those answered with an
  // error, so tests can count round trips.
  std::vector<GoogleRequest> event_requests(const std::string& calendar = "primary-cal") {
    return google.sign_in.google.requests_to(FakeGoogleCalendar::events_path(calendar));
  }

  MigratedDatabase db;
  GoogleSyncFixture google;
  std::string ada;
};

TEST_F(CalendarSync, TheCalendarListFollowsGoogleWithPalettePositionsAcrossPages) {
  // Thirteen calendars in pages of five force three pages, so the palette position has to carry
  // over from one page to the next.
  google.apis.set_calendar_list_page_size(5);
  for (int i = 0; i < 13; ++i) {
    FakeCalendar calendar{.id = "cal-" + std::to_string(i), .summary = "Calendar " + std::to_string(i)};
    calendar.primary = i == 0;
    calendar.hidden = i == 12;
    // A colour given by Google is kept; the other calendars get one from the palette.
    if (i == 1) calendar.background_color = "#123456";
    google.apis.put_calendar(kAda, calendar);
  }
  const auto result = sync_list(ada);
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.calendars_added, 12);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE id = 'cal-12'"), 0);  // hidden
  const auto color = [&](const char* id) {
    return *db->query_one("SELECT color FROM google_calendars WHERE id = ?", {id})->text("color");
  };
  EXPECT_EQ(color("cal-0"), "#7986CB");
  EXPECT_EQ(color("cal-1"), "#123456");
  EXPECT_EQ(color("cal-2"), "#8E24AA");
  // The palette has wrapped round to the colour of cal-0. In insertion order cal-11 is second on
  // the third page, so a position that restarted on each page would give it another colour.
  EXPECT_EQ(color("cal-11"), "#7986CB");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE sync_enabled = 1"), 1);
  // Here count reads the column's value from a single row, which shows that the one enabled
  // calendar is the primary one.
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE id = 'cal-0'"), 1);
  for (const auto& request : google.sign_in.google.requests_to("/calendar/v3/users/me/calendarList"))
    EXPECT_EQ(request.param("showHidden"), "false");
}

TEST_F(CalendarSync, APassKeepsTheUsersChoiceAndDropsRemovedCalendars) {
  primary_calendar();
  google.apis.put_calendar(kAda, {.id = "team", .summary = "Team"});
  google.apis.put_calendar(kAda, {.id = "old", .summary = "Old"});
  ASSERT_TRUE(sync_list(ada).success);
  // Both flags are set against their defaults: team starts disabled and the primary calendar
  // enabled. A pass that wrote the defaults again would undo at least one of them.
  db->execute("UPDATE google_calendars SET sync_enabled = 1 WHERE id = 'team'");
  db->execute("UPDATE google_calendars SET sync_enabled = 0 WHERE id = 'primary-cal'");
  google.apis.remove_calendar(kAda, "old");
  google.apis.put_calendar(kAda, {.id = "team", .summary = "Team renamed"});

  const auto result = sync_list(ada);
  // Both remaining calendars count as updated, although only team was changed at Google.
  EXPECT_EQ(result.calendars_updated, 2);
  EXPECT_EQ(result.calendars_removed, 1);
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE id = 'team'"), 1);
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE id = 'primary-cal'"), 0);
  EXPECT_EQ(*db->query_one("SELECT name FROM google_calendars WHERE id = 'team'")->text("name"), "Team renamed");
}

TEST_F(CalendarSync, ACalendarSharedByTwoAccountsIsMirroredForEach) {
  const auto bob = google.add_account(*db, "bob@example.com", "Bob");
  // The calendar is primary in both accounts, so each account's row starts enabled and its events
  // are read without further setup.
  for (const auto* email : {kAda, "bob@example.com"}) {
    google.apis.put_calendar(email, {.id = "shared@group.calendar.google.com", .summary = "Shared", .primary = true});
    google.apis.put_event(email, "shared@group.calendar.google.com", timed_event("s1", hours(5)));
  }
  ASSERT_TRUE(sync_list(ada).success);
  const auto second = sync_list(bob, "bob@example.com");
  ASSERT_TRUE(second.success) << second.error.value_or("");
  // Two rows with the same Google id must coexist, so a calendar is identified by its id together
  // with its connection.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE id = 'shared@group.calendar.google.com'"), 2);

  ASSERT_TRUE(service::sync_events(*db, ada, kAda, google.settings()).success);
  ASSERT_TRUE(service::sync_events(*db, bob, "bob@example.com", google.settings()).success);
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT connection_id) FROM google_calendar_events WHERE google_event_id = 's1'"),
            2);
  // A second pass of either account finds its own row again.
  EXPECT_EQ(service::sync_events(*db, ada, kAda, google.settings()).events_added, 0);
}

TEST_F(CalendarSync, TheFirstListingIsWindowedAndOrderedAndLaterOnesGoByToken) {
  // The id contains a '#', which would start a URL fragment and cut the path short unless it is
  // percent-encoded.
  google.apis.put_calendar(kAda, {.id = "team#1@x", .summary = "Team", .primary = true});
  google.apis.put_event(kAda, "team#1@x", timed_event("later", hours(48)));
  google.apis.put_event(kAda, "team#1@x", timed_event("sooner", hours(2)));
  // Forty days back lies outside the first listing's window, which is why only two of the three
  // events are added.
  google.apis.put_event(kAda, "team#1@x", timed_event("too-old", hours(-24 * 40)));
  ASSERT_TRUE(sync_list(ada).success);

  auto first = sync_events();
  ASSERT_TRUE(first.success) << first.error.value_or("");
  EXPECT_EQ(first.events_added, 2);
  const auto requests = event_requests("team#1@x");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].param("orderBy"), "startTime");
  EXPECT_EQ(requests[0].param("singleEvents"), "true");
  EXPECT_EQ(requests[0].param("maxResults"), "250");
  EXPECT_TRUE(requests[0].param("timeMin") && requests[0].param("timeMax"));
  EXPECT_TRUE(token("team#1@x"));

  // Between the passes one event changes, one is new, one stored event is cancelled and one is
  // cancelled that was never stored. The second pass must count one update, one addition and one
  // removal.
  google.apis.put_event(kAda, "team#1@x", timed_event("sooner", hours(3), {{"summary", "Moved"}}));
  google.apis.put_event(kAda, "team#1@x", timed_event("new", hours(4)));
  google.apis.cancel_event(kAda, "team#1@x", "later");
  google.apis.cancel_event(kAda, "team#1@x", "never-stored");
  const auto second = sync_events();
  EXPECT_EQ(second.events_updated, 1);
  EXPECT_EQ(second.events_added, 1);
  EXPECT_EQ(second.events_removed, 1);  // the unknown cancelled event counts nothing
  const auto incremental = event_requests("team#1@x").back();
  EXPECT_TRUE(incremental.param("syncToken"));
  // Google does not accept timeMin or orderBy together with a sync token, so an incremental
  // request must leave them out.
  EXPECT_FALSE(incremental.param("timeMin") || incremental.param("orderBy"));
  EXPECT_EQ(*db->query_one("SELECT title FROM google_calendar_events WHERE google_event_id = 'sooner'")->text("title"),
            "Moved");
  EXPECT_EQ(events(), 2);
}

TEST_F(CalendarSync, AnExpiredTokenCostsOneFullListingThatDropsFutureEventsGoogleDeleted) {
  primary_calendar();
  // The offsets are hours from now: one event two days ago, one in two days and one in three.
  for (const auto& [id, offset] : {std::pair{"past", -48}, {"future", 48}, {"kept", 72}})
    google.apis.put_event(kAda, "primary-cal", timed_event(id, hours(offset)));
  ASSERT_TRUE(sync_list(ada).success);
  ASSERT_TRUE(sync_events().success);
  // Unlike the cancelled events in the test above, forgotten ones come back in no listing at all,
  // so only their absence from a full listing can show that they are gone.
  google.apis.forget_event(kAda, "primary-cal", "past");
  google.apis.forget_event(kAda, "primary-cal", "future");
  google.apis.expire_sync_tokens();
  const auto old_token = token();

  const auto result = sync_events();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  // Only "future" is removed. "past" is missing from the relisting too, but events that are
  // already over stay stored as history.
  EXPECT_EQ(result.events_removed, 1);
  EXPECT_EQ(event_requests().size(), 3u);  // the first listing, the 410, one relisting
  // The relisting must store a fresh token; keeping the expired one would cost another 410 on the
  // next pass.
  EXPECT_NE(token(), old_token);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendar_events WHERE google_event_id IN ('past', 'kept')"), 2);
  EXPECT_EQ(events(), 2);
}

TEST_F(CalendarSync, AListingFollowsEveryPageAndOnlyTheLastCarriesTheToken) {
  primary_calendar();
  // The starts spread over 1 to 500 hours from now, about 21 days, and all of them fall inside the
  // window of the first listing.
  for (int i = 0; i < 2600; ++i)
    google.apis.put_event(kAda, "primary-cal", timed_event("e" + std::to_string(i), hours(1 + i % 500)));
  ASSERT_TRUE(sync_list(ada).success);
  const auto result = sync_events();
  ASSERT_TRUE(result.success) << result.error.value_or("");
  EXPECT_EQ(result.events_added, 2600);
  EXPECT_EQ(events(), 2600);
  // At 250 events a page, 2,600 events take ten full pages and one of 100, so eleven requests.
  EXPECT_EQ(event_requests().size(), 11u);
  EXPECT_TRUE(token());
  // The next pass reads only what changed.
  google.apis.put_event(kAda, "primary-cal", timed_event("e1", hours(2), {{"summary", "Changed"}}));
  EXPECT_EQ(sync_events().events_updated, 1);
}

TEST_F(CalendarSync, ListingPastTheSafetyCapStoresNoTokenAndFailsTheAccount) {
  primary_calendar();
  for (int i = 0; i < 7; ++i)
    google.apis.put_event(kAda, "primary-cal", timed_event("e" + std::to_string(i), hours(i + 1)));
  auto settings = google.settings();
  // Seven events against a cap of five: the listing has to stop before its end.
  settings.listing_cap = 5;
  ASSERT_TRUE(service::sync_calendars(*db, ada, kAda, settings).success);
  // Runs the whole sync instead of the event step alone, because the account's failure and its
  // entry in integration_sync_issues are checked as well.
  const auto result = service::trigger_sync(*db, settings);
  EXPECT_FALSE(result.success);
  EXPECT_NE(result.error->find("Event listing stopped at 5 events for calendar primary-cal"), std::string::npos)
      << *result.error;
  // The five events read before the stop stay stored.
  EXPECT_EQ(events(), 5);
  // With no token stored, the next pass lists in full again. A token saved here would let
  // incremental passes skip the events that were never read.
  EXPECT_FALSE(token());
  EXPECT_EQ(
      db.count("SELECT COUNT(*) FROM integration_sync_issues WHERE connection_id = ? AND resolved_at IS NULL", {ada}),
      1);
}

TEST_F(CalendarSync, AFailingCalendarIsSkippedWithoutFailingThePass) {
  primary_calendar();
  google.apis.put_calendar(kAda, {.id = "second", .summary = "Second"});
  ASSERT_TRUE(sync_list(ada).success);
  // The second calendar is not primary and would start disabled; enabling it makes the pass go
  // through both the failing calendar and the working one.
  db->execute("UPDATE google_calendars SET sync_enabled = 1");
  google.apis.put_event(kAda, "second", timed_event("ok", hours(3)));
  google.sign_in.google.fail(FakeGoogleCalendar::events_path("primary-cal"), 500,
                             google_api_error_body(500, "INTERNAL", "Backend Error"));
  const auto result = sync_events();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.events_added, 1);
  // The account's sync time is set although one of its calendars failed, in line with the pass
  // being reported as a success.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_connections WHERE last_calendar_sync IS NOT NULL"), 1);
}

TEST_F(CalendarSync, AnEntryThatCannotBeMappedIsLoggedByIdAndFieldOnly) {
  LogCapture log("zoral.integrations.calendar");
  primary_calendar();
  google.apis.put_event(kAda, "primary-cal", timed_event("fine", hours(2)));
  // The numeric location makes the entry unreadable, while the description carries text that must
  // not reach the log.
  google.apis.put_event(kAda, "primary-cal",
                        timed_event("bad", hours(3), {{"description", "private agenda"}, {"location", 7}}));
  ASSERT_TRUE(sync_list(ada).success);
  sync_events();
  EXPECT_TRUE(log.contains("Failed to map event bad: unreadable field location")) << log.text();
  EXPECT_FALSE(log.contains("private agenda"));
  EXPECT_FALSE(token());  // the calendar's pass failed: its token stays as it was
}

// Adds a view of the stored event interactions to the calendar fixture, for the step that turns
// attendees into person_interactions rows.
class AttendeeStep : public CalendarSync {
 protected:
  std::vector<database::Row> interactions() {
    // Sorting by address gives the rows a fixed order, so tests can index them: grace before
    // linus.
    return db->query(
        "SELECT person_name, person_email, interaction_type, person_id, interaction_date, context_snippet"
        " FROM person_interactions WHERE content_type = 'event' ORDER BY person_email");
  }
};

TEST_F(AttendeeStep, AttendeesBecomeInteractionsExceptTheOwnAccount) {
  db->execute("INSERT INTO people (id, name) VALUES ('p-grace', 'Grace')");
  // The stored address is in mixed case while the attendee's is in lower case, so the match has to
  // ignore case.
  db->execute(
      "INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
      " VALUES ('c1', 'p-grace', 'email', 'Grace@Example.com', 1)");
  primary_calendar();
  // Of the four attendees two yield rows: the account's own entry is skipped, and so is the room,
  // which has no address.
  const Json attendees = {{{"email", kAda}, {"self", true}},
                          {{"email", "grace@example.com"}, {"displayName", "Grace H"}, {"organizer", true}},
                          {{"email", "linus@example.com"}},
                          {{"displayName", "Room 4"}}};
  google.apis.put_event(kAda, "primary-cal", timed_event("m1", hours(30), {{"attendees", attendees}}));
  ASSERT_TRUE(sync_list(ada).success);
  ASSERT_TRUE(sync_events().success);

  const auto rows = interactions();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("person_name"), "Grace H");
  EXPECT_EQ(rows[0].text("interaction_type"), "organizer");
  EXPECT_EQ(rows[0].text("person_id"), "p-grace");
  EXPECT_EQ(rows[0].text("context_snippet"), "Event: Event m1");
  // The interaction's date is the first ten characters of the stored start, which is the local day
  // and may differ from the UTC day of the event sent.
  const auto start = *db->query_one("SELECT start_time FROM google_calendar_events")->text("start_time");
  EXPECT_EQ(rows[0].text("interaction_date"), start.substr(0, 10));
  // Without a display name the address stands in as the name, and an address that matches nobody
  // leaves person_id null.
  EXPECT_EQ(rows[1].text("person_name"), "linus@example.com");
  EXPECT_EQ(rows[1].text("interaction_type"), "participant");
  EXPECT_FALSE(rows[1].text("person_id"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE id = 'p-grace' AND last_interaction_type = 'event'"), 1);

  // The event is put again under the same id without attendees. The pass must delete the
  // interactions of the earlier version, not just add new ones.
  google.apis.put_event(kAda, "primary-cal", timed_event("m1", hours(30)));  // attendees removed at Google
  ASSERT_TRUE(sync_events().success);
  EXPECT_TRUE(interactions().empty());
}

TEST_F(AttendeeStep, GoogleContactsResolveWholeAddressesOnly) {
  db->execute("INSERT INTO people (id, name) VALUES ('p-bob', 'Bob')");
  // Each contact tests one trap: an address that contains another one, an emails column that is
  // not JSON and must not break the lookup, and an address in mixed case.
  db->execute(
      "INSERT INTO google_contacts (id, google_resource_name, connection_id, emails, linked_person_id) VALUES"
      " ('g1', 'people/1', ?, '[{\"value\": \"jimbob@x.com\", \"type\": \"work\"}]', 'p-bob'),"
      " ('g2', 'people/2', ?, 'not json', 'p-bob'),"
      " ('g3', 'people/3', ?, '[{\"value\": \"Ann.Lee@X.com\", \"type\": \"home\"}]', 'p-bob')",
      {ada, ada, ada});
  const struct {
    const char* email;
    bool resolves;
  } cases[] = {{"bob@x.com", false}, {"ann.lee@x.com", true}, {"ann_lee@x.com", false}, {"x.com", false}};
  for (const auto& c : cases)
    EXPECT_EQ(services::people::resolve_person_by_email(*db, c.email).has_value(), c.resolves) << c.email;
}

}  // namespace
}  // namespace zoral::test
