// The notes service against a real database: the creation story, enrichment threshold, partial
// updates, soft delete and the all-or-nothing creation. Touches the test's own database only.
#include "services/content/notes.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>

#include "services/people/people.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_enrichment.hpp"
#include "support/recording_push_buffer.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::test {
namespace {

using models::content::NoteCreate;
using models::content::NoteUpdate;
namespace svc = services::content;

// Runs the notes service through creation, update, listing, deletion and folder suggestion, and
// checks the returned values together with the rows behind them. Each test has its own migrated
// database, so rows and counts start fresh and a test may drop a table or lower a limit without
// affecting the others. Side effects are observed through scoped recorders for pushes and
// enrichment requests, which a test creates just before the calls it wants to watch. The search
// index is queried directly, because a note and its index entry have to change together.
class NotesService : public ::testing::Test {
 protected:
  MigratedDatabase db;

  // Counts the notes matching an FTS5 expression; the word may carry a column filter such as
  // title:Trip, which then looks at that column alone.
  std::int64_t fts_hits(const std::string& word) {
    return db.count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH ?", {word});
  }
  NoteCreate note_with(std::string text) {
    NoteCreate note;
    note.text = std::move(text);
    return note;
  }
};

TEST_F(NotesService, CreationLinksPeopleOnceRecordsInteractionsMakesTheTaskAndIndexes) {
  // Declared before the creation so that the pushes for the people and the task are captured too,
  // not just the one for the note.
  ScopedPushRecorder pushes;
  // Alice is mentioned twice on purpose: she must end up as one person, one link and one
  // interaction.
  auto note = note_with("Lunch with @Alice about otters, later @Alice again and @[Bob Stone]");
  note.followup_text = "Send Alice the otter paper";
  note.followup_date = "2026-12-20";
  const auto created = svc::create_note(*db, note);

  ASSERT_EQ(created.people.size(), 2u);
  EXPECT_EQ(created.people[0].name, "Alice");
  EXPECT_EQ(created.people[1].name, "Bob Stone");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE name = 'Alice'"), 1);
  // The position is the offset of her first mention: "Lunch with " is 11 characters long, so the @
  // sits at index 11. The second mention does not overwrite it.
  EXPECT_EQ(db.count("SELECT position FROM note_people WHERE person_id = ?", {created.people[0].id}), 11);
  // One interaction for each linked person, not for each mention: three mentions give 2 rows.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE content_id = ?", {created.note.id}), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people WHERE last_interaction_type = 'mention'"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM tasks WHERE note_id = ? AND due_date = '2026-12-20'", {created.note.id}), 1);
  EXPECT_EQ(fts_hits("otters"), 1);
  // The note was sent without a day or a moment; the service fills in a YYYY-MM-DD day, 10
  // characters long, and a timestamp that carries its offset.
  EXPECT_EQ(created.note.date.size(), 10u);
  EXPECT_TRUE(created.note.timestamp->utc_offset.has_value());

  const auto changes = pushes->changes();
  ASSERT_EQ(changes.size(), 4u);  // two people, the task, then the note
  EXPECT_EQ(changes[2].content_type, "task");
  EXPECT_EQ(changes[3], (PushedChange{created.note.id, "note", "upsert"}));
}

TEST_F(NotesService, EnrichmentNeeds200CharactersCountedInCodePointsWithMarkup) {
  // The cases sit on both sides of the threshold: 199 and 200 letters, then 150 two-byte
  // characters that would pass if bytes were counted, then 3 + 193 + 4 = 200 characters that reach
  // it only with the tags included.
  struct Case {
    std::string text;
    bool enriched;
  } cases[] = {
      {std::string(199, 'a'), false},
      {std::string(200, 'a'), true},
      {[] {
         std::string s;
         for (int i = 0; i < 150; ++i) s += "\xC3\xA9";
         return s;
       }(),
       false},  // 300 bytes
      {"<p>" + std::string(193, 'a') + "</p>", true},
  };
  for (const auto& c : cases) {
    // A new recorder for each case, so the request count starts at zero and index 0 is the request
    // of this creation.
    ScopedEnrichmentRecorder enrichment;
    const auto note = svc::create_note(*db, note_with(c.text));
    EXPECT_EQ(enrichment->requests().size(), c.enriched ? 1u : 0u) << c.text.size();
    if (c.enriched) {
      EXPECT_EQ(enrichment->requests()[0], (EnrichmentRequest{note.note.id, "note", std::chrono::seconds(10)}));
    }
    // The edit sends the same text again, and a long enough text still asks for enrichment, now
    // with a delay of 30 seconds instead of the 10 used at creation.
    NoteUpdate edit;
    edit.text = utils::Field<std::string>::of(c.text);
    svc::update_note(*db, note.note.id, edit);
    if (c.enriched) {
      EXPECT_EQ(enrichment->requests().back().delay, std::chrono::seconds(30));
    }
  }
}

TEST_F(NotesService, PartialUpdatesWriteOnlySentKeys) {
  auto original = note_with("Planning the otter trip with @Alice");
  original.title = "Trip";
  original.location = "Harbour";
  const auto id = svc::create_note(*db, original).note.id;

  // Starts after the creation, so the counts below cover updates alone.
  ScopedPushRecorder pushes;
  // No stored field of the note is sent here, so the call returns the note as it stands and pushes
  // nothing.
  EXPECT_EQ(svc::update_note(*db, id, NoteUpdate::parse(http::Json::parse(R"({"skip_ai": true})")))->note.title,
            "Trip");
  EXPECT_TRUE(pushes->changes().empty());

  EXPECT_EQ(fts_hits("title:Trip"), 1);
  // An explicit null is a sent key that clears the title, while the location, which is absent from
  // the JSON, stays as it was.
  auto cleared = svc::update_note(*db, id, NoteUpdate::parse(http::Json::parse(R"({"title": null})")));
  EXPECT_FALSE(cleared->note.title.has_value());
  EXPECT_EQ(fts_hits("title:Trip"), 0) << "a cleared title leaves the index too";
  EXPECT_EQ(cleared->note.location, "Harbour");
  EXPECT_EQ(pushes->changes().size(), 1u);

  // An empty text is a valid value. Mentions are worked out again from it, so the link to Alice
  // and her interaction for this note disappear with the words.
  auto emptied = svc::update_note(*db, id, NoteUpdate::parse(http::Json::parse(R"({"text": ""})")));
  EXPECT_EQ(emptied->note.text, "");
  EXPECT_TRUE(emptied->people.empty());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE content_id = ?", {id}), 0);
  EXPECT_EQ(fts_hits("otter"), 0);

  // Unlike the title, the text cannot be null; the refusal comes from parsing, before the database
  // is involved.
  EXPECT_THROW(NoteUpdate::parse(http::Json::parse(R"({"text": null})")), http::ValidationError);
  EXPECT_FALSE(svc::update_note(*db, "no-such-note", NoteUpdate::parse(http::Json::parse(R"({"title": "x"})"))));
}

TEST_F(NotesService, ADigestBecomesANoteEvenWithNullFields) {
  // The headline is null and the text is absent: the first leaves the title null, the second is
  // stored as an empty string.
  const auto id = svc::create_note_from_digest(*db, http::Json::parse(R"({"id": "d1", "headline": null})"));
  const auto row = db->query_one("SELECT text, title, source, source_id FROM notes WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["text"].as_text(), "");
  EXPECT_TRUE((*row)["title"].is_null());
  EXPECT_EQ((*row)["source"].as_text(), "digest");
  EXPECT_EQ((*row)["source_id"].as_text(), "d1");
}

TEST_F(NotesService, AListOfMoreNotesThanSqliteTakesParametersStillGetsEachNoteItsPeople) {
  for (const char* text : {"Call @Alice", "Nobody here", "Tea with @[Bob Stone] and @Alice", "Walk", "Plan with @Bob"})
    svc::create_note(*db, note_with(text));
  // From here on a statement on this connection can bind at most 3 parameters, so the ids of the
  // five notes do not fit into one. The limit is lowered after the notes are created, so it bears
  // on the listing alone.
  sqlite3_limit(db->raw().getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, 3);
  std::map<std::string, std::vector<std::string>> people_of;
  for (const auto& item : svc::list_notes(*db))
    for (const auto& person : item.people) people_of[item.note.text].push_back(person.name);
  // Notes without people never enter the map, because an entry is made only when a person is
  // added. Bob and Bob Stone remain two separate people.
  EXPECT_EQ(people_of, (std::map<std::string, std::vector<std::string>>{
                           {"Call @Alice", {"Alice"}},
                           {"Tea with @[Bob Stone] and @Alice", {"Bob Stone", "Alice"}},
                           {"Plan with @Bob", {"Bob"}}}));
}

// The people of a day's notes come from one statement whose join order is fixed; whatever the
// planner's statistics say, each listed note keeps exactly its live people, in mention order.
TEST_F(NotesService, ADaysNotesGetTheirLivePeopleWithAndWithoutPlannerStatistics) {
  struct Case {
    const char* text;
    std::vector<std::string> people;
  };
  const Case cases[] = {
      {"Nobody here", {}},
      {"Call @Alice", {"Alice"}},
      {"Tea with @[Bob Stone], @Alice and @Carol", {"Bob Stone", "Alice", "Carol"}},
      {"Walk with @Dora", {}},  // Dora is deleted below
      {"Dinner with @Dora and @Alice", {"Alice"}},
  };
  for (const auto& c : cases) {
    auto note = note_with(c.text);
    note.date = "2026-05-06";
    svc::create_note(*db, note);
  }
  // Shares Alice with the listed notes but lies on the next day; a join that loses the day
  // condition would bring it in.
  auto elsewhere = note_with("Another day with @Alice");
  elsewhere.date = "2026-05-07";
  svc::create_note(*db, elsewhere);
  // Marks the person directly in the table, so the links from the notes to Dora stay and the
  // listing itself has to leave her out.
  db->execute("UPDATE people SET is_deleted = 1 WHERE name = 'Dora'");

  // The order matters: the statistics written by ANALYZE stay in the database, so the run without
  // them has to come first.
  for (const bool analysed : {false, true}) {
    SCOPED_TRACE(analysed ? "after ANALYZE" : "without statistics");
    if (analysed) db->exec_script("ANALYZE");
    std::map<std::string, std::vector<std::string>> people_of;
    for (const auto& item : svc::list_notes(*db, {.date = "2026-05-06"})) {
      // Taking the reference creates the entry even for a note without people, which lets the size
      // check below prove that all five notes were listed.
      auto& names = people_of[item.note.text];
      for (const auto& person : item.people) names.push_back(person.name);
    }
    // Stops here on a mismatch, since looking up a missing text below would insert an empty entry
    // and could pass for a note without people.
    ASSERT_EQ(people_of.size(), std::size(cases));
    for (const auto& c : cases) EXPECT_EQ(people_of[c.text], c.people) << c.text;
  }
}

// Notes written before and after a move from Kiritimati (+14) to Los Angeles (-8), and one
// imported with its wall time (local time): the list goes by the instants, page by page.
TEST_F(NotesService, TheListGoesNewestFirstByInstantNotByTheTextOfTheTimestamp) {
  ScopedTimezone zone("Etc/GMT+8");  // UTC-8
  // Sorted by text, "earliest" would come first because its date reads 03-01. By instant the order
  // is 20:00Z, 19:00Z, 18:00Z, and "imported" gets its place only when read in the zone set above.
  const std::pair<const char*, const char*> notes[] = {
      {"earliest", "2026-03-01T08:00:00+14:00"},  // 02-28 18:00Z
      {"imported", "2026-02-28T11:00:00"},        // local: 02-28 19:00Z
      {"latest", "2026-02-28T12:00:00-08:00"},    // 02-28 20:00Z
  };
  // Inserted with SQL so that the timestamps are stored exactly as written, including the one
  // without an offset.
  for (const auto& [id, timestamp] : notes)
    db->execute("INSERT INTO notes (id, text, date, timestamp) VALUES (?, 'x', '2026-02-28', ?)",
                {std::string(id), std::string(timestamp)});
  std::vector<std::string> listed;
  // Pages of one note make each offset depend on the same overall order; offset 3 lies past the
  // end and has to add nothing.
  for (std::int64_t offset = 0; offset < 4; ++offset)
    for (const auto& item : svc::list_notes(*db, {.limit = 1, .offset = offset})) listed.push_back(item.note.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"latest", "imported", "earliest"}));
}

TEST_F(NotesService, SoftDeleteHidesTheNoteFromListsCountsDatesAndSearch) {
  auto note = note_with("Walrus notes");
  note.date = "2026-03-04";
  const auto id = svc::create_note(*db, note).note.id;
  // Shows that the note is listed before the deletion, so the empty results afterwards mean
  // something.
  ASSERT_EQ(svc::list_notes(*db, {.date = "2026-03-04"}).size(), 1u);

  ScopedPushRecorder pushes;
  EXPECT_TRUE(svc::delete_note(*db, id));
  EXPECT_FALSE(svc::delete_note(*db, id));
  // Two calls but one push: the second finds no live note and reports nothing.
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{id, "note", "delete"}}));
  EXPECT_TRUE(svc::list_notes(*db, {.date = "2026-03-04"}).empty());
  EXPECT_TRUE(svc::get_notes_count_by_date(*db, "2026-03-01", "2026-03-31").empty());
  EXPECT_TRUE(svc::get_dates_with_content(*db, std::nullopt).empty());
  EXPECT_EQ(fts_hits("walrus"), 0);
  EXPECT_FALSE(svc::get_note(*db, id));
}

TEST_F(NotesService, AFailedFollowUpLeavesNoHalfCreatedNoteBehind) {
  // Makes the follow-up fail after a valid note was handed in, so that the creation breaks off
  // partway.
  db->exec_script("DROP TABLE tasks");
  ScopedPushRecorder pushes;
  auto note = note_with("Call @Carol");
  note.followup_text = "Call back";
  EXPECT_ANY_THROW(svc::create_note(*db, note));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM notes"), 0);
  // Carol would have been created by the mention, so an empty table shows that the people are
  // rolled back along with the note.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM note_people"), 0);
  // Pushes may go out only for what was really stored; one sent before the failure would announce
  // rows that do not exist.
  EXPECT_TRUE(pushes->changes().empty());
}

TEST_F(NotesService, FolderSuggestionFallsFromTheRuleToTheFirstMeetingFolder) {
  auto meeting_note = note_with("Stand-up");
  meeting_note.linked_event_id = "event-1";
  const auto id = svc::create_note(*db, meeting_note).note.id;
  // No filed note shares the event yet, so the suggestion falls back to the general meeting
  // folder.
  const auto first = svc::suggest_note_folder(*db, svc::get_note(*db, id)->note);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->reason, "first_meeting");
  EXPECT_EQ(first->folder_name, "Meeting Notes");

  // The second note has the same event and is put into the suggested folder, which gives the rule
  // something to find.
  auto filed = meeting_note;
  filed.folder_id = first->folder_id;
  svc::create_note(*db, filed);
  const auto same_event = svc::suggest_note_folder(*db, svc::get_note(*db, id)->note);
  ASSERT_TRUE(same_event);
  EXPECT_EQ(same_event->reason, "same_event");
  // Just the filed note counts; the note being asked about is not included.
  EXPECT_EQ(same_event->other_notes_count, 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM folders"), 1);
}

}  // namespace
}  // namespace zoral::test
