// Event briefs against a real database and the fake cloud service: each part of the event
// context on a small store (the graph's and meetings' tables present and missing), the answers
// of enrich_event, and what get_event_summary shows before, after and between generations.
#include "services/ai/event_briefs.hpp"

#include <gtest/gtest.h>

#include "services/index/fts.hpp"
#include "support/summary_fixtures.hpp"

namespace zoral::test {
namespace {

namespace ai = services::ai;
using nlohmann::json;
using namespace std::chrono_literals;

// Both the lookup of sent requests and the planted failure go by this path, so it must match the
// one enrich_event posts to.
constexpr const char* kSummarizeEvent = "/api/summarize-event-context";

// The database, the fake cloud and the row builders come from SummaryFixture; this class adds what
// event briefs need on top of them.
class EventBriefs : public ::testing::Test, protected SummaryFixture {
 protected:
  // Copies the context into a plain json, which sorts its keys, so comparisons ignore key order;
  // the test of the order has to call assemble_event_context itself. An unknown event gives null.
  // The default time is read anew at each call.
  json context(const std::string& event_id, std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
    const auto found = ai::assemble_event_context(*db, event_id, now);
    return found ? json(*found) : json();
  }
  json enrich(const std::string& event_id) { return ai::enrich_event(*db, event_id, cloud.client); }
  // Topics are passed as JSON text because the column stores them that way. The id is derived from
  // the person, so one call per person is intended.
  void completed_summary(const std::string& person_id, const std::string& topics = R"(["rockets", "tea"])") {
    db->execute("INSERT INTO person_summaries (id, person_id, status, summary_long, key_topics,"
                " last_meaningful_interaction) VALUES (?, ?, 'completed', 'Knows rockets', ?, 'Launch review')",
                {"sum-" + person_id, person_id, topics});
  }
  void note(const std::string& id, const std::string& text, const std::optional<std::string>& linked_event,
            const std::string& timestamp, const std::optional<std::string>& short_summary = std::nullopt,
            bool deleted = false) {
    // The date column is the first ten characters of the timestamp: "2026-03-09T08:00:00Z" gives
    // "2026-03-09".
    db->execute("INSERT INTO notes (id, text, date, timestamp, linked_event_id, ai_summary_short, is_deleted)"
                " VALUES (?, ?, ?, ?, ?, ?, ?)",
                {id, text, timestamp.substr(0, 10), timestamp, linked_event, short_summary, deleted});
    // The plain insert is followed by an explicit sync so that the search for related content can
    // see the note.
    services::index::sync_note_fts(*db, id);
  }
  // The planning event: Ada (a summary and a place in the graph), Bob (stored in another
  // letter case), the user's own entry and an entry without an address.
  void planning_event() {
    rows.person({.id = "ada", .name = "Ada Lovelace", .emails = {"ada@example.org"}});
    rows.person({.id = "bob", .name = "Bob", .emails = {"bob@example.org"}});
    rows.person({.id = "me", .name = "Me", .emails = {"me@example.org"}, .is_self = true});
    // All three contacts get a summary, so when Bob or the user is missing from the brief, the
    // matching rules are the cause and not a lack of data.
    for (const char* id : {"ada", "bob", "me"}) completed_summary(id);
    // The attendees are handed over as JSON text. Between them they cover an organizer, an entry
    // without a name, the user's own entry and one with nothing but a name.
    event({.id = "ev",
           .start_time = "2026-03-10T09:30:00+01:00",
           .end_time = "2026-03-10T10:15:00+01:00",
           .attendees = json::array({attendee("ada@example.org", "Ada", {{"is_organizer", true}}),
                                     attendee("Bob@Example.org", std::nullopt, {{"response_status", "accepted"}}),
                                     attendee("me@example.org", "Me", {{"is_self", true}}),
                                     {{"display_name", "Guest"}}})
                            .dump(),
           .title = "Roadmap review"});
  }
  // Weights are set against insertion order to make the sorting visible: "Poetry" at 0.9 must come
  // before "Engines" at 0.5, and "Tea" at 5 before "Rockets" at 2.
  void ada_in_the_graph() {
    rows.entity("e-ada", "Ada Lovelace", "person", "ada");
    rows.thread("th-engines", "Engines");
    rows.thread("th-old", "Old", "archived");
    rows.thread("th-poetry", "Poetry");
    rows.thread_member("th-engines", "e-ada", 0.5);
    rows.thread_member("th-poetry", "e-ada", 0.9);
    // The strongest membership belongs to the archived thread, so "Old" would lead the list if
    // archived threads were not left out.
    rows.thread_member("th-old", "e-ada", 1.0);
    rows.entity("e-rockets", "Rockets", "topic");
    rows.entity("e-tea", "Tea", "topic");
    rows.entity("e-bob", "Bob", "person", "bob");
    rows.edge("e-ada", "e-rockets", 2);
    rows.edge("e-tea", "e-ada", 5);  // counts from either end
    rows.edge("e-ada", "e-bob", 9);  // people are no topics
  }
};

TEST_F(EventBriefs, TheContextHasItsNineKeysInOrder) {
  planning_event();
  ada_in_the_graph();
  const auto brief = context("ev");
  std::vector<std::string> keys;
  // Fetched again in its ordered form, because the plain json in `brief` has lost the order of the
  // keys.
  const auto ordered = ai::assemble_event_context(*db, "ev");
  for (const auto& [key, value] : ordered->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event_title", "event_date", "event_time", "is_past", "attendees",
                                            "participant_summaries", "previous_meeting", "linked_notes",
                                            "related_content"}));
  EXPECT_EQ(brief["event_title"], "Roadmap review");
  EXPECT_EQ(brief["event_date"], "2026-03-10");
  // Taken from the clock time as written, with its +01:00 offset; in UTC the meeting runs from
  // 08:30 to 09:15.
  EXPECT_EQ(brief["event_time"], "09:30-10:15");
  EXPECT_EQ(brief["is_past"], true);
  // Shows the fallbacks: a missing name is replaced by the address as spelled in the event, a
  // missing address becomes null, and a missing response becomes "needsAction". The user's own
  // entry stays in this list, although it gets no participant summary.
  EXPECT_EQ(brief["attendees"],
            json::parse(R"([
      {"name": "Ada", "email": "ada@example.org", "is_organizer": true, "response_status": "needsAction"},
      {"name": "Bob@Example.org", "email": "Bob@Example.org", "is_organizer": false, "response_status": "accepted"},
      {"name": "Me", "email": "me@example.org", "is_organizer": false, "response_status": "needsAction"},
      {"name": "Guest", "email": null, "is_organizer": false, "response_status": "needsAction"}])"));
  // Bob's address differs in letter case from his contact: no summary, as specified. The user's
  // own entry has none either.
  EXPECT_EQ(brief["participant_summaries"], json::parse(R"([{"name": "Ada Lovelace", "email": "ada@example.org",
      "relationship_summary": "Knows rockets", "key_topics": ["rockets", "tea"],
      "last_meaningful_interaction": "Launch review", "shared_threads": ["Poetry", "Engines"],
      "connected_topics": ["Tea", "Rockets"]}])"));
  EXPECT_EQ(brief["previous_meeting"], nullptr);
  EXPECT_EQ(brief["linked_notes"], json::array());
}

TEST_F(EventBriefs, IsPastComparesTheEndAsAnInstant) {
  // Midnight UTC plus twelve hours, passed in as the current time so that the outcome does not
  // depend on the machine's clock.
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} + 12h;  // 12:00 UTC
  const struct {
    const char* start;
    std::optional<std::string> end;
    bool past;
  } cases[] = {
      {"2026-03-10T11:00:00Z", "2026-03-10T11:59:00Z", true},
      {"2026-03-10T11:00:00Z", "2026-03-10T12:01:00Z", false},
      {"2026-03-10T12:00:00+01:00", "2026-03-10T12:59:00+01:00", true},   // 11:59 UTC
      {"2026-03-10T06:00:00-05:00", "2026-03-10T07:01:00-05:00", false},  // 12:01 UTC
      {"2026-03-10T11:59:00", std::nullopt, true},                        // no end: the start, read as UTC
      {"2026-03-10T12:01:00Z", "", false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The cases share one database, so each event needs its own id.
    const auto id = "ev-" + std::to_string(i++);
    // An empty attendee list is fine here: the context is assembled without attendees, and it is
    // enrich_event that turns such an event away.
    event({.id = id, .start_time = c.start, .end_time = c.end, .attendees = "[]"});
    EXPECT_EQ(context(id, now)["is_past"], c.past) << c.start << " to " << c.end.value_or("(none)");
  }
}

TEST_F(EventBriefs, AllDayEventsHaveADateAndNoTime) {
  event({.id = "day", .start_time = "2026-03-10", .end_time = "2026-03-11", .attendees = "[]", .is_all_day = true});
  const auto brief = context("day");
  EXPECT_EQ(brief["event_date"], "2026-03-10");
  // Null rather than a midnight time, so an all-day event can't be mistaken for one that starts at
  // 00:00.
  EXPECT_EQ(brief["event_time"], nullptr);
}

TEST_F(EventBriefs, MissingGraphTablesLeaveTheirPartOut) {
  planning_event();
  ada_in_the_graph();
  // Removes the table behind thread membership alone; contacts and their summaries are untouched.
  db->exec_script("DROP TABLE kg_thread_entities;");
  const auto summaries = context("ev")["participant_summaries"];
  ASSERT_EQ(summaries.size(), 1u);
  // The key is absent, not an empty list, which keeps "could not be read" apart from "no shared
  // threads". The rest of the participant's entry must survive.
  EXPECT_FALSE(summaries[0].contains("shared_threads"));
  EXPECT_EQ(summaries[0]["relationship_summary"], "Knows rockets");
}

TEST_F(EventBriefs, ThePreviousMeetingOfASeriesComesFromItsRecording) {
  planning_event();
  event({.id = "ev-prev", .start_time = "2026-03-03T09:30:00+01:00", .attendees = "[]", .title = "Roadmap kickoff"});
  // The series link lives on the later event and points back at the earlier one. The link alone is
  // not enough, as the next check shows.
  db->execute("UPDATE google_calendar_events SET source_event_id = 'ev-prev' WHERE id = 'ev'");
  EXPECT_EQ(context("ev")["previous_meeting"], nullptr) << "no recording yet";

  // The deleted recording comes first and has a recap of its own, so picking it by mistake would
  // show up in the text.
  db->exec_script(
      "INSERT INTO meetings (id, calendar_event_id, title, started_at, executive_summary, is_deleted) VALUES"
      " ('m-gone', 'ev-prev', 't', '2026-03-03', 'Deleted recap', 1),"
      " ('m-1', 'ev-prev', 't', '2026-03-03', 'Agreed on engines', 0);");
  // The title is the calendar event's, "Roadmap kickoff", and not the recording's "t".
  EXPECT_EQ(context("ev")["previous_meeting"],
            json({{"title", "Roadmap kickoff"}, {"date", "2026-03-03"}, {"executive_summary", "Agreed on engines"}}));
  // With the live recap emptied, the deleted recording still holds a text; the null below shows
  // that it does not step in.
  db->exec_script("UPDATE meetings SET executive_summary = '' WHERE id = 'm-1';");
  EXPECT_EQ(context("ev")["previous_meeting"], nullptr) << "an empty recap is none";
}

TEST_F(EventBriefs, LinkedNotesNewestFirstWithoutMarkupAndRelatedNotesOnce) {
  planning_event();
  // Forty notes with none of the query's words make those words rare in the index, and must not
  // turn up as related content themselves.
  for (int i = 0; i < 40; ++i) note("filler-" + std::to_string(i), "unrelated words number " + std::to_string(i), std::nullopt, "2026-01-01T09:00:00Z");
  // Mixes tags that separate words with tags that don't, and ends in 300 letters so that the
  // stripped text has to be cut.
  const std::string long_text = "<p>Roadmap review Ada</p>roadmap<br>review <b>ada</b> roadmap review " + std::string(300, 'x');
  note("linked-long", long_text, "ev", "2026-03-09T08:00:00Z");
  // The related query is the title and the first names: "Roadmap review Ada Me Guest".
  const std::string query_words = "roadmap review ada me guest roadmap review ada me guest roadmap review";
  note("linked-short", query_words, "ev", "2026-03-09T09:00:00Z", "Short summary");
  // The newest of the linked notes, so it would come first in the list if deleted notes were let
  // in.
  note("linked-deleted", query_words, "ev", "2026-03-09T10:00:00Z", std::nullopt, true);
  note("elsewhere", query_words, std::nullopt, "2026-02-01T09:00:00Z");

  const auto brief = context("ev");
  ASSERT_EQ(brief["linked_notes"].size(), 2u);
  // A stored short summary is used in place of the note's text, and a note without a title is
  // shown as "Untitled Note".
  EXPECT_EQ(brief["linked_notes"][0], json({{"title", "Untitled Note"}, {"summary", "Short summary"}, {"date", "2026-03-09"}}));
  const std::string stripped = brief["linked_notes"][1]["summary"];
  // The opening p and the br each become a space, while the closing p and both b tags vanish, so
  // "Ada" and "roadmap" run together. The words take 53 characters, which leaves 5 of the x's in
  // the first 58.
  EXPECT_EQ(stripped.substr(0, 58), " Roadmap review Adaroadmap review ada roadmap review xxxxx");
  // Stripped, the text has 353 characters, 53 of words and 300 of x, and is cut to 250.
  EXPECT_EQ(stripped.size(), 250u);

  std::vector<std::string> related_titles;
  for (const auto& item : brief["related_content"]) {
    EXPECT_EQ(item["content_type"], "note");
    EXPECT_LE(item["snippet"].get<std::string>().size(), 200u);
    // Eighteen characters are exactly the length of "roadmap review ada", enough to recognise the
    // note without pinning the whole snippet.
    related_titles.push_back(item["snippet"].get<std::string>().substr(0, 18));
  }
  EXPECT_EQ(related_titles, std::vector<std::string>{"roadmap review ada"})
      << "only the note not already linked: " << brief["related_content"].dump();
}

TEST_F(EventBriefs, EnrichAnswersAndTheStoredBrief) {
  planning_event();
  event({.id = "empty", .start_time = "2026-03-10T09:30:00Z", .attendees = "[]"});
  // Attendees that can't be parsed count as none, so this event gets the same answers as the empty
  // one.
  event({.id = "broken", .start_time = "2026-03-10T09:30:00Z", .attendees = "{nope"});
  EXPECT_EQ(enrich("nothing")["status"], "event_not_found");
  EXPECT_EQ(enrich("empty")["status"], "no_attendees");
  EXPECT_EQ(enrich("broken")["status"], "no_attendees");
  // A refused request leaves no row behind, so get_event_summary below still reports "none", for
  // the unknown event as well.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_summaries"), 0);
  for (const char* id : {"empty", "broken", "nothing"})
    EXPECT_EQ(json(ai::get_event_summary(*db, id)),
              json({{"event_id", id}, {"summary", nullptr}, {"status", "none"}, {"can_generate", false}}));
  // True before any brief exists: having usable attendees is what sets this event apart from the
  // three above.
  EXPECT_EQ(ai::get_event_summary(*db, "ev")["can_generate"], true);

  const auto result = enrich("ev");
  ASSERT_EQ(result["status"], "completed") << result.dump();
  const auto sent = cloud.fake.requests_to(kSummarizeEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body.find("example.org"), std::string::npos) << "e-mail domains leave anonymised";
  const auto shown = ai::get_event_summary(*db, "ev");
  EXPECT_EQ(shown["status"], "completed");
  // The addresses were replaced on the way out, as the check above shows, so finding one here
  // proves that the reply was translated back before it was stored or shown.
  EXPECT_NE(shown["summary"]["event_brief"].get<std::string>().find("Addresses: ada@example.org"), std::string::npos)
      << "the reply's addresses restored";
  // One brief for each attendee, including the user and the guest without an address, although a
  // single participant has a stored summary.
  EXPECT_EQ(shown["summary"]["per_participant_briefs"].size(), 4u);
  EXPECT_EQ(shown["summary"]["notes_digest"], "0 linked notes");
  // The stored database-clock text, unchanged.
  EXPECT_EQ(shown["summary"]["last_refreshed"],
            (*db->query_one("SELECT last_refreshed FROM event_summaries WHERE event_id = 'ev'"))["last_refreshed"].as_text());

  // The second run finds a completed brief in place, which makes it possible to see what a failure
  // does to it.
  cloud.fake.fail(kSummarizeEvent, 500, R"({"detail": "down"})");
  EXPECT_EQ(enrich("ev")["status"], "failed");
  // After a failure the old summary is not shown, though the count below finds its text still in
  // the row, and a new attempt is allowed.
  EXPECT_EQ(json(ai::get_event_summary(*db, "ev")),
            json({{"event_id", "ev"}, {"summary", nullptr}, {"status", "failed"}, {"can_generate", true}}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM event_summaries WHERE event_brief LIKE 'Brief for%'"), 1)
      << "the earlier texts stay";
}

TEST_F(EventBriefs, SwitchedOffOrGeneratingNothingReachesTheCloud) {
  planning_event();
  setting("events_summary_suggest", false);
  EXPECT_EQ(enrich("ev"), json({{"success", false}, {"status", "ai_disabled"}}));
  // Switched back on so that the next answer is due to ai_enabled alone; both switches lead to the
  // same status.
  setting("events_summary_suggest", true);
  setting("ai_enabled", false);
  EXPECT_EQ(enrich("ev")["status"], "ai_disabled");
  setting("ai_enabled", true);
  // Stands for a run in progress. Its status alone makes enrich_event decline, which keeps two
  // generations of one event from overlapping.
  db->execute("INSERT INTO event_summaries (id, event_id, status) VALUES ('row', 'ev', 'generating')");
  EXPECT_EQ(enrich("ev")["status"], "already_generating");
  // Counts requests to any path, so not even a preparatory call may have gone out.
  EXPECT_EQ(cloud.fake.requests().size(), 0u);
}

}  // namespace
}  // namespace zoral::test
