// Meeting suggestions against a real database: responses and the tasks they make, the event
// times a suggestion gives, the answers when no event can be made, rules and stored content.
#include "services/meetings/suggestions.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "services/content/notes.hpp"
#include "services/meetings/meetings.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::services::meetings {
namespace {

using models::meetings::EventOverrides;
using models::meetings::SuggestionResponse;
using nlohmann::json;

// Each test starts with meeting "m1" and no suggestions. add() stores one and respond() answers
// it, and the tests then read the status, tasks and rules from the same database. The recorder
// sees the changes that the services push.
class MeetingSuggestions : public ::testing::Test {
 protected:
  // Members are built before this body runs, so the time zone and the migrated database are in
  // place when the meeting is created.
  MeetingSuggestions() {
    models::meetings::MeetingCreate create;
    create.id = "m1";
    create.title = "Weekly";
    create.started_at = "2026-03-02T10:00:00";
    create_meeting(*db, create);
  }
  // One suggestion goes in, so the first id returned is its own. Its confidence is a fixed 80.
  std::string add(const std::string& type, json content) {
    return store_suggestions(*db, "m1", {{type, std::move(content), 80}}).front();
  }
  // Dereferences the outcome unchecked, so it fits only suggestions of "m1". The test of another
  // meeting's id calls respond_to_suggestion directly because that answer is empty.
  SuggestionOutcome respond(const std::string& id, const std::string& action,
                            std::optional<std::string> rule = std::nullopt) {
    SuggestionResponse response;
    response.action = action;
    response.auto_apply_rule = std::move(rule);
    return *respond_to_suggestion(*db, "m1", id, response);
  }
  std::string status_of(const std::string& id) {
    return (*db->query_one("SELECT status FROM meeting_suggestions WHERE id = ?", {id}))["status"].as_text();
  }

  test::ScopedTimezone zone{"Europe/Berlin"};
  test::MigratedDatabase db;
  test::ScopedPushRecorder pushes;
};

// The task's text comes from what the content offers: the context when it stands alone, the title
// in the last case, and a fixed phrase when the content is an empty object.
TEST_F(MeetingSuggestions, AcceptedTasksComeFromTheTasksService) {
  const struct {
    json content;
    const char* text;
  } cases[] = {{{{"context", "Follow up on budget"}}, "Follow up on budget"},
               {json::object(), "Task from meeting"},
               {{{"text", ""}, {"title", "Title wins"}, {"due_date", "2026-04-01"}}, "Title wins"}};
  for (const auto& test : cases) {
    const auto id = add("task", test.content);
    const auto outcome = respond(id, "accept");
    ASSERT_TRUE(outcome.created_task_id);
    const auto task = *db->query_one("SELECT text, type, description FROM tasks WHERE id = ?", {*outcome.created_task_id});
    EXPECT_EQ(task["text"].as_text(), test.text);
    EXPECT_EQ(task["type"].as_text(), "work");
    // This meeting has no note, so the description is the plain sentence. With a note it becomes a
    // link, as the next test shows.
    EXPECT_EQ(task["description"].as_text(), "Created from meeting recording");
    EXPECT_EQ(outcome.status, "accepted");
    // FullMatch anchors at both ends, so the id has to be exactly a lower-case UUID in its
    // 8-4-4-4-12 form.
    EXPECT_TRUE(RE2::FullMatch(*outcome.created_task_id, "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"))
        << *outcome.created_task_id;
    const auto changes = pushes->changes();
    // The recorder runs on through the loop, so the last change is the one that belongs to this
    // case's task.
    EXPECT_EQ(changes.back(), (test::PushedChange{*outcome.created_task_id, "task", "upsert"}));
  }
}

// The first accept makes the task. Later answers may still change the status, but none makes a
// second task or removes the first.
TEST_F(MeetingSuggestions, AcceptTwiceMakesOneTaskAndLaterAnswersMoveTheStatus) {
  models::content::NoteCreate note;
  note.text = "<p>notes</p>";
  note.meeting_id = "m1";
  const auto note_id = content::create_note(*db, note).note.id;
  const auto id = add("task", {{"text", "Send deck"}});
  const auto first = respond(id, "accept");
  // The link needs the note's id, so the note has to exist before the suggestion is accepted.
  EXPECT_EQ((*db->query_one("SELECT description FROM tasks"))["description"].as_text(),
            "Created from this [Note](/notes/view/" + note_id + ")");
  // The repeated accept is answered normally but names no new task, so a double click cannot
  // create a duplicate.
  EXPECT_EQ(respond(id, "accept").created_task_id, std::nullopt);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_TRUE(first.created_task_id);
  EXPECT_EQ(respond(id, "reject").status, "not_relevant");
  // An action that is not known counts as a skip and raises no error.
  EXPECT_EQ(respond(id, "whatever").status, "skipped");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tasks"), 1);
  SuggestionResponse unknown;
  unknown.action = "accept";
  // The suggestion exists, but under another meeting's id it is treated as not found, and nothing
  // is accepted.
  EXPECT_EQ(respond_to_suggestion(*db, "other-meeting", id, unknown), std::nullopt);
}

// A rule is saved even though the suggestion is skipped: rule and answer are independent of each
// other.
TEST_F(MeetingSuggestions, RulesAreAddedOnceWhateverTheAction) {
  const auto id = add("task", {{"text", "x"}});
  const auto saved = respond(id, "skip", "weekly reports");
  EXPECT_TRUE(saved.rule_created);
  EXPECT_EQ(saved.status, "skipped");
  // Sending the same rule again reports that none was created, and the list below still holds one.
  EXPECT_FALSE(respond(id, "skip", "weekly reports").rule_created);
  const auto rules = list_rules(*db);
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].rule_type, "task_from_meeting");
  EXPECT_EQ(rules[0].description, "Auto-apply task suggestions matching: weekly reports");
  EXPECT_TRUE(delete_rule(*db, rules[0].id));
  // The result tells whether a rule was there to delete, so the second call returns false.
  EXPECT_FALSE(delete_rule(*db, rules[0].id));
}

// The rows are written with plain SQL because add() takes JSON content and a numeric confidence
// and could not store text that does not parse, a word as confidence, or NULL.
TEST_F(MeetingSuggestions, StoredContentThatIsNoObjectComesBackRaw) {
  db->execute(
      "INSERT INTO meeting_suggestions (id, meeting_id, suggestion_type, content, confidence) VALUES"
      " ('a', 'm1', 'task', 'not json', 'high'), ('b', 'm1', 'task', NULL, NULL)");
  const auto suggestions = list_suggestions(*db, "m1", "pending");
  ASSERT_EQ(suggestions.size(), 2u);
  // The order of the list is not relied on: whichever row comes first, a and b are bound to the
  // right one. std::tie holds references, so nothing is copied and both names stay valid as long
  // as suggestions does.
  const auto& [a, b] = suggestions[0].id == "a" ? std::tie(suggestions[0], suggestions[1])
                                                 : std::tie(suggestions[1], suggestions[0]);
  EXPECT_EQ(a.content, json({{"raw", "not json"}}));
  // A confidence stored as the word "high" reads as 85. A missing one, as in the second row, reads
  // as 50.
  EXPECT_EQ(a.confidence, 85);
  // NULL content is wrapped in the same way as unreadable text, so a caller gets an object in both
  // cases.
  EXPECT_EQ(b.content, json({{"raw", nullptr}}));
  EXPECT_EQ(b.confidence, 50);
  EXPECT_TRUE(list_suggestions(*db, "m1", "accepted").empty());
  EXPECT_EQ(list_suggestions(*db, "m1", "").size(), 2u);
}

// Needs no database, so it is a plain TEST that sets its own time zone. The overrides are tried
// first, then the content; if neither gives a start, the result is empty.
TEST(SuggestedEventTimes, FirstSourceThatReads) {
  test::ScopedTimezone zone("Europe/Berlin");
  // The start is marked as UTC and the end carries no offset, yet both are read as wall clock in
  // the named zone: 15:00 stays 15:00 and gets +02:00, the offset of Paris in July.
  const EventOverrides paris{"2026-07-01T15:00:00Z", "2026-07-01T16:00:00", "Europe/Paris"};
  // The times themselves are readable, but without a known zone they cannot be placed, so the
  // overrides are passed over as a whole.
  const EventOverrides unknown_zone{"2026-07-01T15:00:00", "2026-07-01T16:00:00", "Mars/Olympus"};
  // Defaults seen in the cases: a date alone starts at 09:00, and an event lasts 30 minutes unless
  // duration_minutes says otherwise, so 14:15 with 45 ends at 15:00. A start of 08:00Z in March
  // becomes 09:00+01:00 in Berlin. Input without an offset gives output without one.
  const struct {
    const char* what;
    json content;
    std::optional<EventOverrides> overrides;
    std::optional<EventTimes> expected;
  } cases[] = {
      {"proposed date alone", {{"proposed_date", "2026-03-02"}}, std::nullopt,
       EventTimes{"2026-03-02T09:00:00", "2026-03-02T09:30:00"}},
      {"proposed date, time and duration",
       {{"proposed_date", "2026-03-02"}, {"proposed_time", "14:15"}, {"duration_minutes", 45}}, std::nullopt,
       EventTimes{"2026-03-02T14:15:00", "2026-03-02T15:00:00"}},
      {"a UTC start in local time", {{"start_time", "2026-03-02T08:00:00Z"}}, std::nullopt,
       EventTimes{"2026-03-02T09:00:00+01:00", "2026-03-02T09:30:00+01:00"}},
      {"overrides take their zone's wall clock", {{"proposed_date", "2026-03-02"}}, paris,
       EventTimes{"2026-07-01T15:00:00+02:00", "2026-07-01T16:00:00+02:00"}},
      {"an unknown zone falls back to the content", {{"start_time", "2026-03-02T10:00:00"}}, unknown_zone,
       EventTimes{"2026-03-02T10:00:00", "2026-03-02T10:30:00"}},
      {"an unreadable end keeps the start alone", {{"start_time", "2026-03-02T10:00:00"}, {"end_time", "soon"}},
       std::nullopt, EventTimes{"2026-03-02T10:00:00", ""}},
      {"nothing to read", {{"proposed_date", "next week"}, {"start_time", 5}}, std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const auto times = suggested_event_times(test.content, test.overrides);
    // Presence is compared first, so after the continue both optionals hold a value and may be
    // dereferenced.
    ASSERT_EQ(times.has_value(), test.expected.has_value());
    if (!times) continue;
    EXPECT_EQ(times->start, test.expected->start);
    EXPECT_EQ(times->end, test.expected->end);
  }
}

// Three ways to fail, each with its own reason: no date to read, no calendar connected, and a
// calendar service that refuses. An accept that throws must leave the suggestion pending, so that
// it can be answered again.
TEST_F(MeetingSuggestions, AnEventThatCannotBeMadeAnswersWhyAndChangesNothing) {
  const auto no_date = add("calendar_event", {{"title", "Follow-up"}});
  const auto dated = add("calendar_event", {{"proposed_date", "2026-03-09"}});
  const struct {
    const char* what;
    std::string id;
    EventNotCreated::Reason reason;
  } cases[] = {{"no valid date", no_date, EventNotCreated::Reason::no_valid_date},
               {"no calendar connected", dated, EventNotCreated::Reason::no_calendar}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    try {
      // The rule is passed along to show that it is not saved when the event cannot be made.
      respond(test.id, "accept", "follow-ups");
      // Reached only if nothing was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const EventNotCreated& error) {
      EXPECT_EQ(error.reason(), test.reason);
    }
    EXPECT_EQ(status_of(test.id), "pending");
    EXPECT_TRUE(list_rules(*db).empty());
  }
  // A connected calendar whose account holds no credentials: the calendar service fails.
  db->exec_script(
      "INSERT INTO google_connections (id, email) VALUES ('c1', 'owner@example.com');"
      "INSERT INTO google_calendars (id, connection_id, is_primary, sync_enabled) VALUES ('cal', 'c1', 1, 1);");
  try {
    // The same suggestion as in the second case. It is still pending, and with a calendar now
    // present the failure moves on to the next stage.
    respond(dated, "accept");
    ADD_FAILURE() << "accepted";
  } catch (const EventNotCreated& error) {
    EXPECT_EQ(error.reason(), EventNotCreated::Reason::calendar_failed);
    // Only the fixed beginning is compared; the cause reported by the calendar service follows it.
    EXPECT_EQ(std::string(error.what()).rfind("Failed to create calendar event from suggestion: ", 0), 0u);
  }
  EXPECT_EQ(status_of(dated), "pending");
}

// The event's own calendar is chosen while its account is active. Otherwise the choice falls to
// the primary calendar of the active account that was connected first.
TEST_F(MeetingSuggestions, TheEventGoesToItsOwnCalendarOrThePrimaryOfTheOldestActiveAccount) {
  // "gone" is the oldest account but inactive, so choosing by age alone would pick it. Of the
  // active two, "first" was connected a month before "new", and it also has a second calendar that
  // is not primary.
  db->exec_script(
      "INSERT INTO google_connections (id, email, is_active, created_at) VALUES"
      " ('gone', 'gone@example.com', 0, '2025-01-01 00:00:00'), ('new', 'new@example.com', 1, '2026-02-01 00:00:00'),"
      " ('first', 'first@example.com', 1, '2026-01-01 00:00:00');"
      "INSERT INTO google_calendars (id, connection_id, is_primary, sync_enabled) VALUES"
      " ('cal-gone', 'gone', 1, 1), ('cal-new', 'new', 1, 1), ('cal-first', 'first', 1, 1),"
      " ('cal-first-other', 'first', 0, 1);"
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id) VALUES"
      " ('ev-gone', 'g1', 'cal-gone'), ('ev-other', 'g2', 'cal-first-other');");
  // "ev-gone" lies in the inactive account's calendar and falls back to "cal-first". "ev-other"
  // keeps its own calendar although that is not the primary one. A meeting without an event gets
  // the fallback directly.
  const struct {
    std::optional<std::string> event_id;
    const char* calendar;
    const char* email;
  } cases[] = {{"ev-gone", "cal-first", "first@example.com"},
               {"ev-other", "cal-first-other", "first@example.com"},
               {std::nullopt, "cal-first", "first@example.com"}};
  for (const auto& test : cases) {
    const auto target = target_calendar(*db, test.event_id);
    ASSERT_TRUE(target);
    EXPECT_EQ(target->calendar_id, test.calendar);
    EXPECT_EQ(target->account_email, test.email);
  }
  db->execute("UPDATE google_connections SET is_active = 0");
  // With no active account there is no target, even for an event whose calendar is still in the
  // table.
  EXPECT_FALSE(target_calendar(*db, "ev-other"));
}

}  // namespace
}  // namespace zoral::services::meetings
