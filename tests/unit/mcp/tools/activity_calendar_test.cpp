// The activity and calendar tools against a migrated database and a set clock: the window and
// limit bounds, type choice, counts before the cut, failing sources; calendar ranges, the
// 23:59:59 edge, English day headings under another locale and stored wall-clock times.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>

#include "mcp/clock.hpp"
#include "mcp/registry.hpp"
#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"
#include "support/scoped_timezone.hpp"
#include "utils/stored_time.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

bool has(const std::string& reply, const std::string& part) { return reply.find(part) != std::string::npos; }

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The summary line that discover and tools/list show the assistant.
TEST(EverydayTools, DescriptionsOpenWithTheirSummaryLine) {
  const struct {
    const char* tool;
    const char* first_line;
  } cases[] = {{"get_recent_activity", "Get a chronological feed of recently added items."},
               {"get_calendar", "Get upcoming calendar events from Google Calendar."},
               {"get_tasks", "List the user's tasks with filtering options."}};
  for (const auto& c : cases) {
    const auto* entry = mcp::tool_registry().find(c.tool);
    ASSERT_NE(entry, nullptr) << c.tool;
    const auto description = entry->descriptor["description"].get<std::string>();
    // A description without a line break is taken whole, since substr accepts npos as a length.
    EXPECT_EQ(description.substr(0, description.find('\n')), c.first_line);
  }
}

// The tools' clock at local noon, 2026-03-24 (the test process's zone is whatever it is).
class AtNoon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without an offset the text is read in the process's zone, so the dates of the window hold
    // wherever the tests run.
    const auto instant = utils::to_instant(*utils::parse_datetime("2026-03-24T12:00:00"));
    mcp::set_clock([instant] { return instant; });
  }
  // The clock is shared by the whole process; left in place, it would hold later tests at this
  // instant.
  void TearDown() override { mcp::set_clock(nullptr); }

  void add_note(const std::string& id, const std::string& created_at) {
    db->execute("INSERT INTO notes (id, title, text, created_at, summary) VALUES (?, ?, 'x', ?, 'Gist')",
                {id, "Note " + id, created_at});
  }
  void add_event(const std::string& id, const std::string& start, const std::string& end = "", int all_day = 0) {
    db->execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time, end_time,"
                " is_all_day) VALUES (?, ?, 'c1', ?, ?, NULLIF(?, ''), ?)",
                {id, id, "Event " + id, start, end, all_day});
  }

  MigratedDatabase db;
};

using RecentActivity = AtNoon;

// Calendar cases in the zone their stored offsets name, so stored and local wall clocks agree.
class Calendar : public AtNoon {
  // Set while the fixture is built, before SetUp runs, so the noon of the base class is already
  // noon in this zone.
  ScopedTimezone zone_{"Asia/Kolkata"};
};

TEST_F(RecentActivity, BoundsTheWindowAndTheList) {
  add_note("in", "2026-02-23T12:30:00");   // 29 days back
  add_note("out", "2026-02-21T12:00:00");  // 31 days back
  // The 45 days are cut to 30, back to noon on 22 February: the note of the 23rd is inside, the
  // one of the 21st outside. Were 45 kept, both would be found.
  EXPECT_TRUE(has(call_tool(*db, "get_recent_activity", {{"days", 45}}), "**Found**: 1 note\n"));
  EXPECT_EQ(call_tool(*db, "get_recent_activity", {{"days", 0}}), "No activity found in the last 1 day.");
  EXPECT_EQ(call_tool(*db, "get_recent_activity", json::object()), "No activity found in the last 7 days.");

  for (int i = 0; i < 60; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-20T10:%02d:00", i);
    add_note("n" + std::to_string(i), at);
  }
  // The limit of 80 is cut to 50. The window holds 61 notes, these 60 and the first one, but the
  // count says 50, as a type's rows are limited before they are counted.
  const auto capped = call_tool(*db, "get_recent_activity", {{"limit", 80}, {"days", 30}});
  EXPECT_TRUE(has(capped, "## Recent Activity (last 30 days)\n\n**Found**: 50 notes\n\n### [NOTE] Note n59\n")) << capped;
  EXPECT_EQ(occurrences(capped, "### [NOTE]"), 50u);
}

TEST_F(RecentActivity, CountsEachTypeBeforeTheCutAndListsTheNewest) {
  // Even numbers fall on the 22nd and odd ones on the 23rd, at the hour of the number. Positions
  // 14 and 15 of the text are the minutes, so read r19 comes at 19:30, half an hour after note
  // n19.
  for (int i = 0; i < 20; ++i) {
    char at[32];
    std::snprintf(at, sizeof at, "2026-03-2%dT%02d:00:00", i % 2 == 0 ? 2 : 3, i);
    add_note("n" + std::to_string(i), at);
    db->execute("INSERT INTO reads (id, url, title, created_at, source_domain) VALUES (?, 'https://a.test/', 'R', ?, 'a.test')",
                {"r" + std::to_string(i), std::string(at).replace(14, 2, "30")});
  }
  // Each type gives up to 20 rows, and these are counted before the merged list is cut to 20. The
  // ten notes and ten reads of the 23rd fill it, so n0 of the 22nd drops out.
  const auto reply = call_tool(*db, "get_recent_activity", {{"limit", 20}});
  EXPECT_TRUE(has(reply, "**Found**: 20 notes, 20 reads\n")) << reply;
  EXPECT_EQ(occurrences(reply, "### ["), 20u);
  EXPECT_TRUE(has(reply, "### [READ] R\n- **ID**: `r19`\n- **Date**: 2026-03-23\n- **Source**: a.test\n")) << reply;
  EXPECT_FALSE(has(reply, "`n0`")) << reply;
}

TEST_F(RecentActivity, KeepsTheReadableAndRequestedTypesAndSkipsFailingSources) {
  add_note("n1", "2026-03-23T10:00:00");
  db->execute("INSERT INTO tasks (id, text, created_at, due_date, priority) VALUES ('t1', 'Pay', '2026-03-23T09:00:00Z',"
              " '2026-03-30', 'high')");
  add_event("e1", "2026-03-31T09:00:00");  // next week: still the newest
  // The types listed are those both asked for and readable: note is readable but not asked for,
  // person yields nothing, and task remains.
  const auto tasks_only = call_tool(*db, "get_recent_activity", {{"types", {"task", "person"}}}, mcp_rights({"note", "task"}));
  EXPECT_EQ(tasks_only,
            "## Recent Activity (last 7 days)\n\n**Found**: 1 task\n\n"
            "### [TASK] Pay\n- **ID**: `t1`\n- **Date**: 2026-03-23\n- **Due**: 2026-03-30\n- **Priority**: high\n"
            "- **Status**: Open\n\n---\n"
            "**Next steps:** Use `get_note`, `get_read`, `get_find`, or `get_tasks` with an ID to get full content.");
  EXPECT_EQ(call_tool(*db, "get_recent_activity", {{"types", {"person"}}}), "No content types available for this query.");

  EXPECT_TRUE(call_tool(*db, "get_recent_activity", json::object()).find("### [EVENT] Event e1\n") != std::string::npos);
  // The event source now fails, and the reply must still hold the other types with their counts.
  db->exec_script("DROP TABLE google_calendar_events");
  const auto without_events = call_tool(*db, "get_recent_activity", json::object());
  EXPECT_TRUE(has(without_events, "**Found**: 1 note, 1 task\n")) << without_events;
}

// More notes than the limit whose texts sort otherwise than their instants (offsets a day apart,
// "T" or a space): the newest by instant are listed, newest first, whatever their text.
TEST_F(RecentActivity, ListsTheNewestByInstantWhereTheTextsSortOtherwise) {
  // By text, all 30 of these begin with the 24th and would take the 20 places ahead of the three
  // notes added below, whose texts begin with the 23rd. Choosing rows by text before sorting by
  // instant would thus lose the newest note.
  for (int i = 0; i < 30; ++i) {  // east<i> is 2026-03-23 12:00Z plus i times 10 minutes
    char at[40];
    std::snprintf(at, sizeof at, "2026-03-24T%02d:%02d:00+12:00", i / 6, i % 6 * 10);
    add_note("east" + std::to_string(i), at);
  }
  add_note("west", "2026-03-23T05:05:00-11:00");   // 16:05Z, between east25 and east24
  add_note("spaced", "2026-03-23 23:55:00Z");      // the newest of all
  add_note("early", "2026-03-23T11:00:00-00:30");  // 11:30Z, older than any east note
  // By instant the 20 places go to spaced, west and the 18 notes from east29 down to east12, so
  // east11 is the first left out.
  const auto reply = call_tool(*db, "get_recent_activity", {{"limit", 20}});
  const auto at = [&](const std::string& id) { return reply.find("`" + id + "`"); };
  EXPECT_TRUE(has(reply, "**Found**: 20 notes\n\n### [NOTE] Note spaced\n")) << reply;
  EXPECT_LT(at("east25"), at("west"));
  // A missing id gives npos, the largest position, so this line fails if west is not listed.
  EXPECT_LT(at("west"), at("east24"));
  EXPECT_NE(at("east12"), std::string::npos);
  EXPECT_EQ(at("east11"), std::string::npos);
  EXPECT_EQ(at("early"), std::string::npos);
}

// Each type's time stored as its writer stores it, just inside and just outside the 7 days, read
// under zones on both sides of UTC (one across the date line): the same items in every zone.
TEST(RecentActivityZones, EveryTypeIsWindowedByTheInstantItsTimeNames) {
  const auto now = *utils::stored_instant("2026-03-24T12:00:00Z", utils::Offsetless::utc);
  // The window opens at 12:00Z on 17 March; inside is 13:00Z and outside 11:00Z that day. An 8 or
  // 13 hour mistake in reading a stored time would carry one of them across the edge.
  const auto inside = now - std::chrono::hours(7 * 24 - 1), outside = now - std::chrono::hours(7 * 24 + 1);
  const auto with_offset = [](utils::Instant at) { return utils::format_iso(utils::local_at(at)); };
  // Gives the UTC wall clock without an offset, the form of a digest's generated_at; reading it as
  // local time would be wrong in the two zones that differ from UTC.
  const auto database_clock = [](utils::Instant at) {
    return utils::format_local_seconds(utils::utc_datetime(std::chrono::system_clock::time_point(at)));
  };
  // The sign in these zone names runs the other way: Etc/GMT+8 is eight hours behind UTC and
  // Etc/GMT-13 thirteen ahead.
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    ScopedTimezone scoped(zone);
    mcp::set_clock([now] { return now; });
    MigratedDatabase db;
    for (const auto& [suffix, at] : {std::pair{"in", inside}, {"out", outside}}) {
      const std::string id = suffix;
      db->execute("INSERT INTO notes (id, title, text, created_at) VALUES (?, 'N', 'x', ?)", {"note-" + id, with_offset(at)});
      db->execute("INSERT INTO reads (id, url, title, created_at) VALUES (?, 'https://a.test/', 'R', ?)",
                  {"read-" + id, with_offset(at)});
      db->execute("INSERT INTO finds (id, name, created_at) VALUES (?, 'F', ?)", {"find-" + id, with_offset(at)});
      db->execute("INSERT INTO tasks (id, text, created_at) VALUES (?, 'T', ?)", {"task-" + id, utils::instant_sql_text(at)});
      db->execute("INSERT INTO digests (id, headline, content, generated_at) VALUES (?, 'D', 'x', ?)",
                  {"digest-" + id, database_clock(at)});
      db->execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time)"
                  " VALUES (?, ?, 'c1', 'E', ?)",
                  {"event-" + id, "event-" + id, with_offset(at)});
    }
    // The limit lies above the 12 rows stored, so a missing item is due to the window and not to
    // the cut.
    const auto reply = call_tool(*db, "get_recent_activity", {{"limit", 50}});
    for (const char* type : {"note", "read", "find", "task", "digest", "event"}) {
      EXPECT_TRUE(has(reply, std::string("`") + type + "-in`")) << type << "\n" << reply;
      EXPECT_FALSE(has(reply, std::string("`") + type + "-out`")) << type << "\n" << reply;
    }
    mcp::set_clock(nullptr);
  }
}

TEST_F(Calendar, ListsTodayAndTheNextSevenDaysByDefault) {
  add_event("before", "2026-03-23T23:00:00+05:30");
  add_event("first", "2026-03-24T09:30:00+05:30", "2026-03-24T10:00:00+05:30");
  // From 24 March the default range ends seven days on, on the 31st. The end is exclusive at
  // 23:59:59: last, one second earlier, is listed and edge is not.
  add_event("last", "2026-03-31T23:59:58+05:30");
  add_event("edge", "2026-03-31T23:59:59+05:30");
  add_event("holiday", "2026-03-26", "2026-03-27", 1);
  // Events name their calendar by c1; this row supplies the name shown, and without it the reply
  // has no calendar line, as in the zone test below.
  db->execute("INSERT INTO google_calendars (id, connection_id, name) VALUES ('c1', 'g', 'Work')");
  // A cancelled event stays in the list with its status, and the line break in a description
  // becomes a space, so the detail keeps to one line.
  db->execute("UPDATE google_calendar_events SET status = 'cancelled', description = 'Bring\nslides' WHERE id = 'last'");

  std::setlocale(LC_ALL, "de_DE.UTF-8");  // day names stay English whatever the locale
  const auto reply = call_tool(*db, "get_calendar", json::object());
  // The locale holds for the whole process, so it goes back before the check.
  std::setlocale(LC_ALL, "C");
  EXPECT_EQ(reply,
            "## Calendar: 2026-03-24 to 2026-03-31\n\n**3 events**\n\n\n"
            "### Tuesday, March 24\n\n"
            "**Event first**\n- **ID**: `first`\n- **Time**: 09:30 — 10:00\n- **Calendar**: Work\n\n\n"
            "### Thursday, March 26\n\n"
            "**Event holiday**\n- **ID**: `holiday`\n- **Time**: All day\n- **Calendar**: Work\n\n\n"
            "### Tuesday, March 31\n\n"
            "**Event last**\n- **ID**: `last`\n- **Time**: 23:59\n- **Calendar**: Work\n- **Status**: cancelled\n"
            "- **Details**: Bring slides");
}

// Events on both sides of a local day's edges, each start stored in one of the forms its writers
// use (the local offset, UTC with "Z", another device's offset), read under zones on both sides
// of UTC (one across the date line): the same events, under the same day, at the same local times.
TEST(CalendarZones, EachEventIsListedOnTheLocalDayAndAtTheLocalTimeItsStartNames) {
  const auto at_offset = [](std::chrono::seconds offset) {
    return [offset](utils::Instant at) {
      return utils::format_iso({std::chrono::local_time<std::chrono::microseconds>(at.time_since_epoch() + offset), offset});
    };
  };
  // Stored and local dates may differ: under UTC, late is 23:30 on the 24th, but with the offset
  // of 330 minutes it is stored as 05:00 on the 25th and must still be listed under the 24th.
  const std::function<std::string(utils::Instant)> forms[] = {
      [](utils::Instant at) { return utils::format_iso(utils::local_at(at)); }, utils::instant_sql_text,
      at_offset(std::chrono::minutes(330))};
  for (const char* zone : {"UTC", "Etc/GMT+8", "Etc/GMT-13"}) {
    SCOPED_TRACE(zone);
    ScopedTimezone scoped(zone);
    // Made inside the loop, after the zone is set, so the same wall-clock text names another
    // instant in each zone.
    const auto local = [](const char* text) { return *utils::stored_instant(text, utils::Offsetless::local); };
    mcp::set_clock([now = local("2026-03-24T12:00:00")] { return now; });
    // Each moment lies 30 minutes from a midnight: early and late inside the day, eve and morrow
    // just outside.
    const std::pair<const char*, utils::Instant> moments[] = {{"early", local("2026-03-24T00:30:00")},
                                                              {"late", local("2026-03-24T23:30:00")},
                                                              {"eve", local("2026-03-23T23:30:00")},
                                                              {"morrow", local("2026-03-25T00:30:00")}};
    for (const auto& form : forms) {
      MigratedDatabase db;
      for (const auto& [id, at] : moments)
        db->execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time)"
                    " VALUES (?, ?, 'c1', ?, ?)",
                    {std::string(id), std::string(id), std::string(id), form(at)});
      const auto reply = call_tool(*db, "get_calendar", {{"date_from", "2026-03-24"}, {"date_to", "2026-03-24"}});
      EXPECT_EQ(reply,
                "## Calendar: 2026-03-24 to 2026-03-24\n\n**2 events**\n\n\n### Tuesday, March 24\n\n"
                "**early**\n- **ID**: `early`\n- **Time**: 00:30\n\n"
                "**late**\n- **ID**: `late`\n- **Time**: 23:30")
          << form(moments[0].second);
    }
    // No fixture clears the clock here, so the loop does it before the zone changes.
    mcp::set_clock(nullptr);
  }
}

TEST_F(Calendar, RefusesBadDatesAndSaysWhenThereIsNothing) {
  EXPECT_EQ(call_tool(*db, "get_calendar", {{"date_from", "2026-02-30"}}), "Invalid date_from: 2026-02-30. Use YYYY-MM-DD.");
  // The leading space is not trimmed away, and the reply repeats the input as given.
  EXPECT_EQ(call_tool(*db, "get_calendar", {{"date_to", " 2026-03-01"}}), "Invalid date_to:  2026-03-01. Use YYYY-MM-DD.");
  EXPECT_EQ(call_tool(*db, "get_calendar", {{"date_from", "2026-05-01"}, {"date_to", "2026-05-02"}}),
            "No events found between 2026-05-01 and 2026-05-02.");
  // Unlike an empty range, a source that cannot be read gives the reply about a missing
  // connection.
  db->exec_script("DROP TABLE google_calendar_events");
  EXPECT_EQ(call_tool(*db, "get_calendar", json::object()),
            "No calendar data available. Google Calendar may not be connected in Zoral.");
}

}  // namespace
}  // namespace zoral::test
