// The calendar reads over stored rows under a zone with daylight saving: which days list an
// event, ranges, upcoming events compared as instants, disconnected accounts in the past only,
// calendars shared by two accounts, the selection, one event whatever its account's state, the
// enriched attendees' order, and the latest live meeting of an event.
#include "services/integrations/calendar_views.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"
#include "utils/timezone.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using std::chrono::minutes;

// One calendar event to insert. The tests fill it by position, so the order of the fields matters.
// The defaults describe a confirmed, timed event in the "main" calendar of the active account. An
// all-day event holds plain dates, a timed one ISO text with an offset, and an unset attendee list
// is stored as NULL.
struct EventRow {
  std::string id, start, end;
  bool all_day = false;
  std::string calendar = "main";
  std::string connection = "conn-a";
  std::string status = "confirmed";
  std::optional<std::string> attendees;
};

// Gives each test a fresh database with one active and one disconnected account. The small writers
// insert rows directly, so the tests can store states and time formats of their choosing and check
// only what the calendar reads return.
class CalendarViews : public ::testing::Test {
 protected:
  // Both accounts own a calendar with the id "main", so a read that matches on the calendar id
  // alone, without the connection, would mix them up. "off" belongs to the active account and
  // differs by its disabled sync.
  void SetUp() override {
    connection("conn-a", true, "2026-01-01 00:00:00");
    connection("conn-b", false, "2026-01-02 00:00:00");
    calendar("conn-a", "main", "Main", true, true);
    calendar("conn-a", "off", "Switched off", false);
    calendar("conn-b", "main", "Main of B", true, true);
  }

  // The creation time is given explicitly because the age of an account decides which row answers
  // an update and which account is the current one.
  void connection(const std::string& id, bool active, const std::string& created_at) {
    db->execute("INSERT INTO google_connections (id, email, is_active, created_at) VALUES (?, ?, ?, ?)",
                {id, id + "@example.com", active, created_at});
  }
  // The parameters take `enabled` before `primary`, while the columns take them the other way
  // round, so the value list below swaps them on purpose.
  void calendar(const std::string& connection_id, const std::string& id, const std::string& name, bool enabled,
                bool primary = false, const std::string& role = "owner") {
    db->execute(
        "INSERT INTO google_calendars (id, connection_id, name, color, is_primary, sync_enabled, access_role)"
        " VALUES (?, ?, ?, '#7986CB', ?, ?, ?)",
        {id, connection_id, name, primary, enabled, role});
  }
  // The Google id is the row id with "g-" in front, which keeps the two apart: a read that
  // returned the wrong one would show up in the compared ids.
  void event(const EventRow& row) {
    db->execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time,"
        " end_time, is_all_day, status, attendees, source) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'google')",
        {row.id, "g-" + row.id, row.calendar, row.connection, "Event " + row.id, row.start, row.end, row.all_day,
         row.status, row.attendees});
  }
  // SQLite's date() does the calendar arithmetic across month and year ends: from 2026-03-01 with
  // -1 the modifier is "-1 days" and the result 2026-02-28. It starts from the service's own
  // notion of today, so both agree on the zone.
  std::string day_from_today(int days) {
    return *db->query_one("SELECT date(?, ? || ' days') AS day", {utils::today_date(), days})->text("day");
  }
  // Keeps the order of the service's answer, so comparing the result with a list also checks the
  // sorting.
  static std::vector<std::string> ids(const std::vector<service::GoogleCalendarEventWithCalendar>& events) {
    std::vector<std::string> result;
    for (const auto& event : events) result.push_back(event.event.base.id);
    return result;
  }
  std::vector<std::string> day(const std::string& date) { return ids(service::get_events_for_date(*db, date)); }

  // Berlin is at +01:00 in winter and at +02:00 from 2026-03-29, the clock change used below.
  // Being declared before the database, the zone is set before the database is built and outlives
  // it.
  ScopedTimezone zone{"Europe/Berlin"};
  MigratedDatabase db;
};

// `now + offset` as written where clocks are `zone` ahead of UTC.
std::string written_at(minutes offset, std::chrono::hours zone) {
  // Cut to whole seconds, so the text carries no fraction of the current second.
  const auto instant = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + offset);
  // The clock time is moved by the same amount that is given as the offset, so the instant stays
  // the same: 12:00 UTC with a zone of -10 hours becomes 02:00 at -10:00.
  return utils::format_iso(
      {std::chrono::local_time<std::chrono::microseconds>(instant.time_since_epoch() + zone), zone});
}

// Local text of `now + offset`, as the sync stores timed bounds.
std::string local_from_now(minutes offset) {
  return utils::format_iso(utils::local_at(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + offset)));
}

TEST_F(CalendarViews, EachEventIsListedOnTheDaysItCovers) {
  // Pairs a row with the complete list of probed days it may appear on; a probe missing from the
  // list is a day on which it must not appear.
  struct Case {
    EventRow row;
    std::vector<std::string> listed_on;
  };
  // A timed event counts for the day it starts on and for later days it fills completely. "long"
  // runs from noon on the 1st to noon on the 3rd, so it is listed on the 1st and 2nd but not on
  // the 3rd, and "late" is not listed on the 11th, where it ends at 01:00. The end date of an
  // all-day event is exclusive: "two-days" ends on the 7th and is last listed on the 6th.
  const std::vector<Case> cases = {
      {{"two-days", "2026-03-05", "2026-03-07", true}, {"2026-03-05", "2026-03-06"}},
      {{"late", "2026-03-10T22:00:00+01:00", "2026-03-11T01:00:00+01:00"}, {"2026-03-10"}},
      {{"long", "2026-03-01T12:00:00+01:00", "2026-03-03T12:00:00+01:00"}, {"2026-03-01", "2026-03-02"}},
      {{"clock-change", "2026-03-29T01:30:00+01:00", "2026-03-29T03:30:00+02:00"}, {"2026-03-29"}},
      {{"clock-change-all-day", "2026-03-29", "2026-03-30", true}, {"2026-03-29"}},
      {{"disabled", "2026-03-10T09:00:00+01:00", "2026-03-10T10:00:00+01:00", false, "off"}, {}},
      {{"cancelled", "2026-03-10T09:00:00+01:00", "2026-03-10T10:00:00+01:00", false, "main", "conn-a", "cancelled"},
       {}},
  };
  // All rows go in before the first probe, so every day is read with the other events present.
  for (const auto& test : cases) event(test.row);
  // The probes include days just outside the spans, such as 2026-02-28 and 2026-03-03 on either
  // side of the two days that list "long".
  const std::vector<std::string> probes = {"2026-02-28", "2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04",
                                           "2026-03-05", "2026-03-06", "2026-03-07", "2026-03-10", "2026-03-11",
                                           "2026-03-29", "2026-03-30"};
  // Seven cases against twelve days make 84 checks, each with its own read.
  for (const auto& test : cases)
    for (const auto& probe : probes) {
      const auto listed = day(probe);
      const bool expected =
          std::find(test.listed_on.begin(), test.listed_on.end(), probe) != test.listed_on.end();
      // Comparing the two truth values catches a missing event as well as one listed on a day too
      // many.
      EXPECT_EQ(std::find(listed.begin(), listed.end(), test.row.id) != listed.end(), expected)
          << test.row.id << " on " << probe;
    }
  // The order within one day: the all-day event, which counts from midnight, comes before the one
  // starting at 01:30.
  EXPECT_EQ(day("2026-03-29"), (std::vector<std::string>{"clock-change-all-day", "clock-change"}));
}

TEST_F(CalendarViews, PastDaysShowDisconnectedAccountsAndTodayDoesNot) {
  // Past and present are judged against the real clock, so this test has to derive its dates from
  // today instead of using fixed ones.
  const auto yesterday = day_from_today(-1), today = day_from_today(0);
  // The fixed +01:00 does no harm in summer: 10:00 at +01:00 is then 11:00 in Berlin, still on the
  // same local day.
  event({"b-yesterday", yesterday + "T10:00:00+01:00", yesterday + "T11:00:00+01:00", false, "main", "conn-b"});
  event({"b-today", today + "T10:00:00+01:00", today + "T11:00:00+01:00", false, "main", "conn-b"});
  event({"a-today", today + "T09:00:00+01:00", today + "T10:00:00+01:00"});
  // The account behind this event is disconnected, yet a past day still shows it.
  EXPECT_EQ(day(yesterday), std::vector<std::string>{"b-yesterday"});
  EXPECT_EQ(day(today), std::vector<std::string>{"a-today"});
  EXPECT_EQ(ids(service::get_today_events(*db)), std::vector<std::string>{"a-today"});

  // A range that ends yesterday lies wholly in the past and so includes the disconnected account.
  EXPECT_EQ(ids(service::get_events_range(*db, day_from_today(-3), yesterday)),
            std::vector<std::string>{"b-yesterday"});
  // Once the range reaches today, the disconnected account drops out of it altogether: even its
  // event of yesterday, listed a line earlier, is gone.
  EXPECT_EQ(ids(service::get_events_range(*db, day_from_today(-3), today)), std::vector<std::string>{"a-today"});
}

TEST_F(CalendarViews, ARangeListsEventsStartingInItByStart) {
  // This event covers the 2nd of March but starts before the range. A day view would list it, a
  // range does not, because a range goes by the start alone. The rows are inserted out of order so
  // that the sorting must come from the read.
  event({"before", "2026-02-27", "2026-03-03", true});
  event({"last-day", "2026-03-04T23:30:00+01:00", "2026-03-05T00:30:00+01:00"});
  event({"whole-day", "2026-03-03", "2026-03-04", true});
  event({"first-day", "2026-03-02T08:00:00+01:00", "2026-03-02T09:00:00+01:00"});
  // Starts exactly at the midnight that closes the range. The last date is included up to that
  // midnight and not beyond, so 23:30 on the 4th is in and 00:00 on the 5th is out.
  event({"after", "2026-03-05T00:00:00+01:00", "2026-03-05T01:00:00+01:00"});
  event({"day-after", "2026-03-05", "2026-03-06", true});
  EXPECT_EQ(ids(service::get_events_range(*db, "2026-03-02", "2026-03-04")),
            (std::vector<std::string>{"first-day", "whole-day", "last-day"}));
}

// Events at a local day's edges and one across it, each time stored in one of the forms its
// writers use (the local offset, UTC with "Z", another device's offset), read under zones on both
// sides of UTC (one across the date line): the day and the range list the same events in each.
TEST_F(CalendarViews, DaysAndRangesAreTheUsersLocalDaysWhateverOffsetATimeWasStoredWith) {
  // Writes the instant at +05:30, so 00:00 UTC reads 05:30. The half hour makes sure that minutes
  // of an offset are honoured, not just its hours.
  const auto in_india = [](utils::Instant at) {
    const std::chrono::seconds offset = std::chrono::minutes(330);
    return utils::format_iso({std::chrono::local_time<std::chrono::microseconds>(at.time_since_epoch() + offset), offset});
  };
  const std::function<std::string(utils::Instant)> forms[] = {
      [](utils::Instant at) { return utils::format_iso(utils::local_at(at)); }, utils::instant_sql_text, in_india};
  // The signs in these zone names are reversed: "Etc/GMT+8" is eight hours behind UTC and
  // "Etc/GMT-13" thirteen hours ahead.
  for (const char* zone_name : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone_name);
    ScopedTimezone scoped(zone_name);
    // Reads text without an offset as local time in the zone of this pass, so it may only be
    // called once that zone is set.
    const auto local = [](const char* text) { return *utils::stored_instant(text, utils::Offsetless::local); };
    for (const auto& form : forms) {
      // Every form inserts the same five ids, and rows left from the previous form would answer in
      // place of the new ones.
      db->exec_script("DELETE FROM google_calendar_events");
      const auto add = [&](const char* id, const char* start, const char* end) {
        event({id, form(local(start)), form(local(end))});
      };
      // At thirteen hours ahead, 00:30 on the 24th is 11:30 UTC on the 23rd. Stored in UTC, the
      // text then names another date than the user's day, so comparing date prefixes would lose
      // this event.
      add("early", "2026-03-24T00:30:00", "2026-03-24T01:00:00");
      add("late", "2026-03-24T23:30:00", "2026-03-25T00:30:00");
      add("across", "2026-03-23T23:00:00", "2026-03-25T00:00:00");
      // "eve" ends and "morrow" starts exactly on a midnight that bounds the day. Neither belongs
      // to it, whereas "across" fills it from end to end.
      add("eve", "2026-03-23T23:00:00", "2026-03-24T00:00:00");
      add("morrow", "2026-03-25T00:00:00", "2026-03-25T00:30:00");
      auto listed = day("2026-03-24");
      // Only membership matters here, so the names are sorted to fit a fixed list.
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(listed, (std::vector<std::string>{"across", "early", "late"})) << form(local("2026-03-24T00:30:00"));
      // Left unsorted, as the range must return its events by start. "across" is missing because
      // it begins on the day before.
      EXPECT_EQ(ids(service::get_events_range(*db, "2026-03-24", "2026-03-24")), (std::vector<std::string>{"early", "late"}));
    }
  }
}

TEST_F(CalendarViews, UpcomingEventsHaveNotEndedComparedAsInstants) {
  const auto yesterday = day_from_today(-1), today = day_from_today(0), tomorrow = day_from_today(1);
  // Ended one minute ago, the near side of the limit, while "under-way" has begun but not ended
  // and therefore still counts.
  event({"ended", local_from_now(minutes(-61)), local_from_now(minutes(-1))});
  event({"under-way", local_from_now(minutes(-30)), local_from_now(minutes(30))});
  // An all-day event runs until the midnight that starts its end date. This one lasts until
  // tomorrow, while "all-day-ended" was over when today began.
  event({"all-day-today", today, tomorrow, true});
  event({"all-day-ended", yesterday, today, true});
  event({"soon", local_from_now(minutes(90)), local_from_now(minutes(120))});
  // Ends in 30 minutes, written where clocks show an earlier time; ended, written where they show a later one.
  event({"west", written_at(minutes(-60), std::chrono::hours(-10)), written_at(minutes(30), std::chrono::hours(-10))});
  // With the time at 12:00 UTC, this end at 11:30 UTC is written as 01:30 of the next day at
  // +14:00. Compared as text it would seem to lie ahead; compared as an instant it is past.
  event({"east", written_at(minutes(-90), std::chrono::hours(14)), written_at(minutes(-30), std::chrono::hours(14))});
  // By time alone this event and the next would qualify; the disabled calendar and the
  // disconnected account are what keep them out.
  event({"disabled", local_from_now(minutes(10)), local_from_now(minutes(20)), false, "off"});
  event({"other-account", local_from_now(minutes(10)), local_from_now(minutes(20)), false, "main", "conn-b"});

  auto upcoming = ids(service::get_upcoming_events(*db));
  std::sort(upcoming.begin(), upcoming.end());
  EXPECT_EQ(upcoming, (std::vector<std::string>{"all-day-today", "soon", "under-way", "west"}));
  // Four events qualify, so two results show that the limit is applied.
  EXPECT_EQ(service::get_upcoming_events(*db, 2).size(), 2u);
}

TEST_F(CalendarViews, OneEventShowsWhateverItsAccountAndCalendarAndReadsTimesAsTimes) {
  // The account is disconnected, and the next statement removes its calendar row as well. The
  // event must still be found by its id.
  event({"gone", "2026-03-05", "2026-03-06", true, "main", "conn-b"});
  db->execute("DELETE FROM google_calendars WHERE connection_id = 'conn-b'");
  const auto found = service::get_event_by_id(*db, "gone");
  ASSERT_TRUE(found);
  // The row stores the bare date 2026-03-05; the read turns it into midnight, so callers get a
  // time for all-day events too.
  EXPECT_EQ(found->event.start_time, "2026-03-05T00:00:00");
  // With the calendar row gone there is no name to show, but the address still comes from the
  // connection, which is inactive and not deleted.
  EXPECT_FALSE(found->calendar_name);
  EXPECT_EQ(found->account_email, "conn-b@example.com");
  EXPECT_FALSE(service::get_event_by_id(*db, "unknown"));
}

TEST_F(CalendarViews, CalendarsOfActiveAccountsAndTheirChanges) {
  connection("conn-c", true, "2026-01-03 00:00:00");
  // The same calendar id is stored under two active accounts, both disabled, so an update can be
  // seen to reach one or both rows.
  calendar("conn-c", "shared", "Shared", false);
  calendar("conn-a", "shared", "Shared", false);
  EXPECT_EQ(service::get_calendars(*db).size(), 4u);  // conn-b is disconnected
  EXPECT_EQ(service::get_calendars(*db).front().name, "Main");

  // Without an account: the calendar in every active account; the oldest account's row answers.
  const auto both = service::update_calendar(*db, "shared", {std::nullopt, true, "#000000"});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->connection_id, "conn-a");
  // Both rows must have changed, although the call returns only one of them.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM google_calendars WHERE id = 'shared' AND sync_enabled = 1"
                     " AND color = '#000000'"),
            2);
  // Naming an account limits the change to its row, and the colour left unset keeps its value,
  // here the one written by the previous update.
  const auto one = service::update_calendar(*db, "shared", {"conn-c", false, std::nullopt});
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->sync_enabled);
  EXPECT_EQ(one->color, "#000000");
  // The other account's copy stays enabled, since only the row of "conn-c" was switched off.
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE id = 'shared' AND connection_id = 'conn-a'"), 1);
  EXPECT_FALSE(service::update_calendar(*db, "unknown", {std::nullopt, true, std::nullopt}));
}

TEST_F(CalendarViews, TheSelectionEnablesOnlyTheCurrentAccountsCalendars) {
  connection("conn-c", true, "2026-01-03 00:00:00");  // the current connection: created last
  calendar("conn-c", "c-work", "Work", false);
  // The selection names a calendar of the current account and one that it does not own.
  const auto calendars = service::update_calendar_selection(*db, {"main", "c-work"});
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE connection_id = 'conn-c' AND id = 'c-work'"), 1);
  // "main" belongs to other accounts: left as it was.
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE connection_id = 'conn-a' AND id = 'main'"), 1);
  EXPECT_EQ(db.count("SELECT sync_enabled FROM google_calendars WHERE connection_id = 'conn-a' AND id = 'off'"), 0);
  // The answer covers all active accounts: "main" and "off" of the first and "c-work" of the
  // third, without the calendar of the disconnected one.
  EXPECT_EQ(calendars.size(), 3u);
}

TEST_F(CalendarViews, EnrichedAttendeesSortKnownRecentContactsFirst) {
  PeopleFixtures people(*db);
  people.person({.id = "p-week", .name = "Week", .emails = {"week@example.com"}});
  people.person({.id = "p-year", .name = "Year", .emails = {"year@example.com"}});
  people.person({.id = "p-none", .name = "None", .emails = {"none@example.com"}});
  // The user's own person record. Its interaction below is the most recent of all, so the own
  // entry would sort first if it were matched to a person.
  people.person({.id = "p-self", .name = "Me", .emails = {"me@example.com"}});
  // The row id joins person and date, so a person can have one interaction per date in this test.
  const auto interaction = [&](const std::string& person, const std::string& date) {
    db->execute(
        "INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id, interaction_type,"
        " interaction_date) VALUES (?, ?, 'x', 'note', ?, 'mention', ?)",
        {person + date, person, "note-" + person + date, date});
  };
  // Two interactions for one person: the later one has to supply the date, and the person must
  // still appear once.
  interaction("p-week", "2026-12-01");
  interaction("p-week", "2026-12-09");
  interaction("p-year", "2025-12-10");
  interaction("p-self", "2026-12-12");
  db->execute("INSERT INTO person_summaries (id, person_id, status) VALUES ('s1', 'p-year', 'completed')");
  // The stored order differs from the expected one, and the entries leave out various fields, so
  // both the sorting and the defaults are exercised.
  event({"meeting", "2026-12-20T10:00:00+01:00", "2026-12-20T11:00:00+01:00", false, "main", "conn-a", "confirmed",
         R"([{"email": "zed@example.com", "display_name": null},)"
         R"( {"email": "none@example.com", "display_name": "None"},)"
         R"( {"email": "me@example.com", "display_name": "Me", "is_self": true},)"
         R"( {"email": "year@example.com", "display_name": "Year", "response_status": "accepted"},)"
         R"( {"email": "anna@example.com", "display_name": "Anna"},)"
         R"( {"email": "week@example.com", "display_name": "Week", "is_organizer": true}])"});

  const auto attendees = service::get_enriched_attendees(*db, "meeting");
  std::vector<std::string> order;
  for (const auto& attendee : attendees) order.push_back(attendee.attendee.email);
  // Known people with interactions come first, the latest date leading: 2026-12-09 before
  // 2025-12-10. Next is the known person without any, and then the entries without a person in
  // alphabetical order.
  EXPECT_EQ(order, (std::vector<std::string>{"week@example.com", "year@example.com", "none@example.com",
                                             "anna@example.com", "me@example.com", "zed@example.com"}));
  EXPECT_EQ(attendees[0].last_interaction_date, "2026-12-09");
  EXPECT_TRUE(attendees[0].attendee.is_organizer);
  EXPECT_TRUE(attendees[1].has_summary);
  EXPECT_EQ(attendees[1].attendee.response_status, "accepted");
  EXPECT_EQ(attendees[2].person_id, "p-none");
  EXPECT_FALSE(attendees[4].person_id);  // the own entry is never resolved
  // This entry stores no reply, which reads as "needsAction".
  EXPECT_EQ(attendees[5].attendee.response_status, "needsAction");

  // No list, an empty list, text that is not JSON and JSON that is no array: each must give an
  // empty answer and not an exception.
  for (const std::optional<std::string>& stored : {std::optional<std::string>(), std::optional<std::string>("[]"),
                                                   std::optional<std::string>("not json"),
                                                   std::optional<std::string>(R"({"email": "x"})")}) {
    db->execute("UPDATE google_calendar_events SET attendees = ? WHERE id = 'meeting'", {stored});
    EXPECT_TRUE(service::get_enriched_attendees(*db, "meeting").empty()) << stored.value_or("null");
  }
  EXPECT_TRUE(service::get_enriched_attendees(*db, "unknown").empty());
}

TEST_F(CalendarViews, AnEventShowsItsLatestLiveMeeting) {
  event({"meeting", "2026-03-05T10:00:00+01:00", "2026-03-05T11:00:00+01:00"});
  EXPECT_FALSE(service::get_event_meeting(*db, "meeting"));
  // The deleted meeting has the latest start, 09:45, so it would win if the deletion flag were
  // ignored. Among the other two, 09:30 beats 09:00.
  db->exec_script(R"sql(
    INSERT INTO meetings (id, calendar_event_id, title, started_at, processing_status, is_deleted) VALUES
      ('views-m-early', 'meeting', 'Review', '2026-03-05T09:00:00Z', 'completed', 0),
      ('views-m-late', 'meeting', 'Review', '2026-03-05T09:30:00Z', 'completed', 0),
      ('views-m-deleted', 'meeting', 'Review', '2026-03-05T09:45:00Z', 'completed', 1);
  )sql");
  const auto meeting = service::get_event_meeting(*db, "meeting");
  ASSERT_TRUE(meeting);
  EXPECT_EQ(meeting->id, "views-m-late");
}

}  // namespace
}  // namespace zoral::test
