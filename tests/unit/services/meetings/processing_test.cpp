// The processing job against a real database with the cloud reply injected: one table of replies
// and what each leaves in the meeting, its suggestions and its notes; then the two failed cloud
// tries with and without the transcript retry.
#include "services/meetings/processing.hpp"

#include <gtest/gtest.h>

#include "ai/proxy_client.hpp"
#include "services/content/notes.hpp"
#include "services/meetings/suggestions.hpp"
#include "services/meetings/transcript_retry_slot.hpp"
#include "services/people/people.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/telemetry_capture.hpp"

namespace zoral::services::meetings {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using test::MigratedDatabase;

class RecordingQueue : public TranscriptRetryQueue {
 public:
  // Voice hand-overs leave no trace, so the size of queued counts meetings alone.
  void enqueue_voice(const std::string&, const std::string&, double, bool, const std::optional<std::string>&) override {}
  void enqueue_meeting(const std::string& meeting_id, const std::string& transcript, const json& metadata) override {
    queued.push_back({meeting_id, transcript, metadata});
  }
  struct Queued {
    std::string meeting_id, transcript;
    json metadata;
  };
  std::vector<Queued> queued;
};

// Each test seeds meeting "m1", takes it into processing and passes the job to process_meeting
// with options whose cloud call is a lambda. The job reaches the database through db.connect(),
// and the checks then read the meeting, notes and suggestions back from that database.
class MeetingProcessing : public ::testing::Test {
 public:
  // The installed retry service is process-wide. If one test's queue stayed in place, a later test
  // in the same process that expects a cloud failure to end in "failed" would find its meeting
  // queued instead. The destructor also runs when an ASSERT ends the test early.
  ~MeetingProcessing() override { install_transcript_retry_service(nullptr); }

  // Stores the meeting and claims it with begin_processing, whose result is dereferenced
  // unchecked. The id is fixed, so seeding twice in one database needs the earlier row deleted
  // first, as the table test does. An event_id lets notes linked to that calendar event be found
  // as well.
  MeetingJob seed(const std::optional<std::string>& event_id = std::nullopt) {
    models::meetings::MeetingCreate create;
    create.id = "m1";
    create.calendar_event_id = event_id;
    create.title = "Weekly";
    create.started_at = "2026-03-02T10:00:00";
    create.attendees = {{"ada@example.com", "Ada Mary Lovelace", true}, {"bob@example.com", "Bob", false}};
    create_meeting(*db, create);
    models::meetings::MeetingProcessRequest request;
    request.transcript = "We agreed on the plan.";
    // The failure telemetry further down reports this length in milliseconds: 61.5 s becomes
    // 61500.
    request.audio_duration_seconds = 61.5;
    return *begin_processing(*db, "m1", request);
  }
  // With by_meeting false the note hangs on calendar event "ev1" and not on the meeting, so it is
  // reached only if the meeting was seeded with that same event id.
  std::string add_note(const std::string& text, bool by_meeting = true) {
    models::content::NoteCreate note;
    note.text = text;
    note.date = "2026-03-02";
    if (by_meeting)
      note.meeting_id = "m1";
    else
      note.linked_event_id = "ev1";
    return content::create_note(*db, note).note.id;
  }
  // The reply is captured by value, so each call hands out a fresh copy and the options may
  // outlive the argument. The connection lambda captures the fixture, so they must not outlive
  // that.
  ProcessingOptions answering(ordered_json reply) {
    return {[this] { return db.connect(); }, [reply](const zoral::ai::MeetingTranscriptRequest&) { return reply; },
            [] {}};
  }
  // The row is dereferenced unchecked: the id has to name a stored note.
  std::string note_text(const std::string& id) {
    return (*db->query_one("SELECT text FROM notes WHERE id = ?", {id}))["text"].as_text();
  }
  Meeting meeting() { return *get_meeting(*db, "m1"); }

  MigratedDatabase db;
  test::ScopedPushRecorder pushes;
};

// Each row of the table goes through the same steps: clear the tables, seed, add one note, process
// the reply, run the row's check. The checks count whole tables, so a row left over from an
// earlier case would break them.
TEST_F(MeetingProcessing, RepliesAndWhatTheyLeave) {
  // Opened before the loop and searched after it, so a single pass at the end covers what was
  // logged for the whole table.
  test::LogCapture log("zoral.services.meetings");
  // The address differs in case from the attendee's stored one. The last case shows both effects:
  // a person is still found under the lower-case address, but no participant row gets the speaker
  // label.
  const ordered_json ada_speaks = {{"speaker_label", "0"}, {"attendee_email", "ADA@example.com"}, {"confidence", "high"}};
  const struct {
    const char* what;
    ordered_json reply;
    std::optional<std::string> job_notes;
    std::string note;  // the linked note's text before; empty: no note
    // The fixture comes in as a parameter because these lambdas capture nothing. before is the
    // note's text as read back ahead of processing.
    std::function<void(MeetingProcessing&, const std::string& note_id, const std::string& before)> check;
  } cases[] = {
      {"no minutes: notes unchanged, completed",
       {{"summary", {{"executive_summary", "Short."}}}, {"suggestions", {{{"type", "task"}, {"confidence", 90}}}}},
       std::nullopt, "<p>Mine</p>",
       [](MeetingProcessing& t, const std::string& id, const std::string& before) {
         // A summary without minutes is stored on the meeting, and its suggestion gets a row, but
         // the note is not rewritten.
         EXPECT_EQ(t.note_text(id), before);
         EXPECT_EQ(t.meeting().processing_status, "completed");
         EXPECT_EQ(t.meeting().executive_summary, "Short.");
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM meeting_suggestions"), 1);
       }},
      {"three confidences: three rows, two cards, the counts",
       {{"summary", {{"brief_summary", "B"}, {"minutes", "- done"}}},
        {"suggested_title", "Plan review"},
        {"suggestions",
         {{{"type", "task"}, {"content", {{"text", "Send deck"}}}, {"confidence", "high"}},
          {{"type", "task"}, {"confidence", 35}},
          {{"type", "calendar_event"}, {"confidence", "medium"}}}}},
       std::nullopt, "<p>Mine</p>",
       [](MeetingProcessing& t, const std::string& id, const std::string&) {
         const auto text = t.note_text(id);
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM meeting_suggestions"), 3);
         // The words become numbers on storing: "high" is 85 and "medium" is 60, while the numeric
         // 35 stays as given.
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM meeting_suggestions WHERE confidence IN (85, 35, 60)"), 3);
         // The reply has two tasks and one event, but the line counts one of each: the task at 35
         // gets no card and is left out of the counts too.
         EXPECT_NE(text.find("(1 task, 1 event)"), std::string::npos) << text;
         std::size_t cards = 0;
         // Counts occurrences by searching again from one past the last hit. The suggestions at 85
         // and 60 give a card each, the one at 35 none, hence 2.
         for (auto at = text.find("meeting-suggestion-block"); at != std::string::npos;
              at = text.find("meeting-suggestion-block", at + 1))
           ++cards;
         EXPECT_EQ(cards, 2u);
         EXPECT_EQ(t.meeting().suggested_title, "Plan review");
         // The summary holds no executive_summary here, so brief_summary fills the field.
         EXPECT_EQ(t.meeting().executive_summary, "B");
         EXPECT_NE(text.find("<ul><li>done</li></ul>"), std::string::npos);
       }},
      {"wrongly typed members read as absent",
       {{"summary", "not an object"},
        {"detailed_minutes", "Minutes"},
        {"executive_summary", 5},
        {"suggested_title", json::array()},
        {"speakers", json::object()},
        {"speaker_mapping", json::array()},
        {"suggestions", {{{"type", 3}, {"content", "x"}, {"confidence", json::object()}}, "not an object"}}},
       std::nullopt, "",
       [](MeetingProcessing& t, const std::string&, const std::string&) {
         EXPECT_EQ(t.meeting().processing_status, "completed");
         // The summary member is a string, so the minutes are taken from the top level of the
         // reply instead.
         EXPECT_EQ(t.meeting().detailed_minutes, "Minutes");
         // A number where text belongs leaves the field unset; it is not turned into "5".
         EXPECT_EQ(t.meeting().executive_summary, std::nullopt);
         const auto suggestions = list_suggestions(*t.db, "m1", std::nullopt);
         // Of the two entries the bare string is dropped, while the object is kept with a default
         // for each unusable member: type 3 reads as "task", the object given as confidence as 50,
         // and the content "x" as an empty object. The ASSERT guards the indexing below.
         ASSERT_EQ(suggestions.size(), 1u);
         EXPECT_EQ(suggestions[0].suggestion_type, "task");
         EXPECT_EQ(suggestions[0].confidence, 50);
         EXPECT_EQ(suggestions[0].content, json::object());
       }},
      {"in-progress notes and a placeholder give way to the minutes",
       {{"summary", {{"detailed_minutes", "## Outcome\nShip it"}}}}, "<p>Meeting in progress...</p>",
       "<h2>Meeting Summary</h2><p>pending</p>",
       [](MeetingProcessing& t, const std::string& id, const std::string&) {
         // Neither the request's in-progress text nor the note's placeholder survives as user
         // text, so no user part and no rule stand before the minutes. The "##" line turns into an
         // h4 and the line after it into a paragraph.
         EXPECT_EQ(t.note_text(id), "<h4>Outcome</h4><p>Ship it</p>");
       }},
      {"a speaker's names become mentions outside cards; the person is a real one",
       {{"summary", {{"executive_summary", "Summary"}, {"detailed_minutes", "Ada Mary Lovelace opened. Later Ada closed."}}},
        {"speakers", {ada_speaks}},
        {"suggestions", {{{"type", "task"}, {"content", {{"text", "Ada Mary Lovelace sends it"}}}, {"confidence", 90}}}}},
       std::nullopt, "",
       [](MeetingProcessing& t, const std::string& id, const std::string&) {
         const auto text = t.note_text(id);
         // The card carries its content as JSON inside an HTML attribute, with the quotes escaped.
         // The name in it has to stay plain text, since a mention's markup there would damage the
         // attribute and the JSON.
         EXPECT_NE(text.find("data-content=\"{&quot;text&quot;: &quot;Ada Mary Lovelace sends it&quot;}\""),
                   std::string::npos);
         std::size_t spans = 0;
         // The minutes name the speaker twice, once as "Ada Mary Lovelace" and once as "Ada". Both
         // turn into a mention showing the first name, hence two spans.
         for (auto at = text.find(">@Ada</span>"); at != std::string::npos; at = text.find(">@Ada</span>", at + 1))
           ++spans;
         EXPECT_EQ(spans, 2u) << text;
         const auto people = people::find_people_by_email(*t.db, "ada@example.com");
         ASSERT_EQ(people.size(), 1u);
         // The person gets the attendee's full name, though the mentions show the first name
         // alone.
         EXPECT_EQ(people[0].person.name, "Ada Mary Lovelace");
         // The new person must be in the full-text index too, or a search by name would miss a row
         // that exists in people.
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM people_fts WHERE people_fts MATCH 'Lovelace'"), 1);
         // Two mentions of one person in a note make one link row.
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM note_people WHERE note_id = ?", {id}), 1);
         EXPECT_EQ(t.db.count("SELECT COUNT(*) FROM meeting_participants WHERE speaker_label = '0'"
                              " AND identification_confidence = 'high'"),
                   0);  // the binding matches the e-mail exactly
         const auto changes = t.pushes->changes();
         EXPECT_TRUE(std::count(changes.begin(), changes.end(), test::PushedChange{id, "note", "upsert"}) >= 1);
         EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const auto& c) { return c.content_type == "person"; }));
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // seed() reuses the id "m1" and the checks count without a filter, so the meeting and what
    // hangs on it must go before each case.
    db->exec_script(
        "DELETE FROM meetings; DELETE FROM meeting_participants; DELETE FROM meeting_suggestions; DELETE FROM notes;"
        " DELETE FROM people; DELETE FROM people_contacts; DELETE FROM people_fts; DELETE FROM note_people;");
    auto job = seed();
    // Set on the job after seeding, so the request's notes reach processing without being part of
    // the stored request.
    job.user_notes = test.job_notes;
    // When the row's note text is empty the note is still created, with "<p>Mine</p>" as its text,
    // so each check receives the id of an existing note.
    const auto note_id = add_note(test.note.empty() ? "<p>Mine</p>" : test.note);
    const auto before = note_text(note_id);
    process_meeting(job, answering(test.reply));
    test.check(*this, note_id, before);
  }
  // Fragments of the transcript, of two suggestions and of the minutes. What was said in a meeting
  // must not appear in the captured log, whichever reply was processed.
  for (const char* secret : {"We agreed on the plan", "Send deck", "sends it", "opened. Later"})
    EXPECT_FALSE(log.contains(secret)) << "logged: " << secret;
}

// Two notes hang on the same calendar event. The text sent with the request takes the place of the
// first note's own text; the second keeps its own, so the request's text is not copied into both.
TEST_F(MeetingProcessing, NotesOfTheEventAndTheRequestNotesGoToTheFirstOnly) {
  auto job = seed("ev1");
  job.user_notes = "<p>From the request</p>";
  const auto first = add_note("<p>First own</p>", false);
  const auto second = add_note("<p>Second own</p>", false);
  // A participant's interaction with the event, stored without a summary. Processing finds it
  // through the meeting's event id and fills context_summary with the executive summary.
  db->execute(
      "INSERT INTO person_interactions (id, person_name, person_email, content_type, content_id, interaction_type)"
      " VALUES ('i1', 'Bob', 'bob@example.com', 'event', 'ev1', 'participant')");
  process_meeting(job, answering({{"summary", {{"executive_summary", "Agreed."}, {"detailed_minutes", "Minutes"}}}}));
  // rfind with position 0 tests for a prefix. The user's text comes first, then the rule, then the
  // generated part, and reprocessing relies on that layout to tell them apart.
  EXPECT_EQ(note_text(first).rfind("<p>From the request</p><hr/>", 0), 0u);
  EXPECT_EQ(note_text(second).rfind("<p>Second own</p><hr/>", 0), 0u);
  EXPECT_EQ((*db->query_one("SELECT context_summary FROM person_interactions WHERE id = 'i1'"))["context_summary"].as_text(),
            "Agreed.");
}

// Runs the same reply three times: with no note, with a note, and after a failure. The first shows
// that a missing note does not stop the store, the others that a repeat replaces earlier results
// and does not add to them.
TEST_F(MeetingProcessing, NoNoteStillStoresAndReprocessReplacesTheEarlierLayout) {
  auto job = seed();
  const ordered_json reply = {{"summary", {{"detailed_minutes", "Minutes one"}}},
                              {"suggestions", {{{"type", "task"}, {"confidence", 90}}}}};
  process_meeting(job, answering(reply));
  EXPECT_EQ(meeting().processing_status, "completed");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM meeting_suggestions"), 1);

  const auto note_id = add_note("<p>Mine</p>");
  process_meeting(job, answering(reply));
  // The meeting is completed at this point. It is put into the failed state before
  // begin_reprocessing, whose result is dereferenced unchecked.
  mark_meeting_failed(*db, "m1", "Unexpected error: later step");
  const auto rerun = *begin_reprocessing(*db, "m1");
  process_meeting(rerun, answering(reply));
  const auto text = note_text(note_id);
  // The user's part is still just "<p>Mine</p>". Had the earlier output been taken for user text,
  // the first layout would stand in front of the new one.
  EXPECT_EQ(text.rfind("<p>Mine</p><hr/><p><strong>Suggested Actions", 0), 0u) << text;
  EXPECT_EQ(text.find("Minutes one"), text.rfind("Minutes one")) << "the minutes appear once";
  // Three runs with one suggestion each still leave one row, because storing a reply replaces the
  // meeting's earlier suggestions.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM meeting_suggestions"), 1);
}

// The same failing cloud call is run first with no retry service installed, then with one. The
// first run ends in "failed" with the error kept; the second hands the meeting over and leaves it
// in "processing".
TEST_F(MeetingProcessing, TwoCloudFailuresWithAndWithoutTheRetry) {
  test::TelemetryCapture telemetry;
  int calls = 0;
  // Throws on each call and counts by reference, so calls shows how often the job tried before it
  // gave up.
  ProcessingOptions failing{[this] { return db.connect(); },
                            [&calls](const zoral::ai::MeetingTranscriptRequest&) -> ordered_json {
                              ++calls;
                              throw zoral::ai::ProxyConnectionError("Could not connect: refused");
                            },
                            [] {}};
  auto job = seed();
  process_meeting(job, failing);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(meeting().processing_status, "failed");
  EXPECT_EQ(meeting().processing_error, "Could not connect: refused");
  const auto records = telemetry.records();
  // Guards back(), which is undefined on an empty container.
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()["event"], "meeting_process_failed");
  EXPECT_EQ(records.back()["duration_ms"], 61500);
  // Both tries are counted, matching the two calls above.
  EXPECT_EQ(records.back()["retry_count"], 2);

  auto queue = std::make_shared<RecordingQueue>();
  // From here on a failed job has somewhere to go. The fixture's destructor removes the queue
  // again.
  install_transcript_retry_service(queue);
  job.user_notes = "<p>typed</p>";
  process_meeting(job, failing);
  // The first run left this meeting "failed". Once it is queued it has to read as in progress,
  // since the outcome is still open.
  EXPECT_EQ(meeting().processing_status, "processing");
  ASSERT_EQ(queue->queued.size(), 1u);
  EXPECT_EQ(queue->queued[0].transcript, "We agreed on the plan.");
  // A later attempt has no job object to work from, so the metadata must carry the attendees and
  // the typed notes along with the transcript.
  EXPECT_EQ(queue->queued[0].metadata["attendees"][0]["email"], "ada@example.com");
  EXPECT_EQ(queue->queued[0].metadata["user_notes"], "<p>typed</p>");
  // The way back: a job rebuilt from the queued metadata has both attendees again. The transcript
  // is passed separately and is not read from the metadata.
  EXPECT_EQ(job_from_metadata("m1", "t", queue->queued[0].metadata).attendees.size(), 2u);
}

}  // namespace
}  // namespace zoral::services::meetings
