// The Granola import on a migrated database: the composed note, the attendee suggestions with
// the calendar window and the contacts, the linking status, the duplicate actions, and the two
// attendee operations of an imported note.
#include "services/imports/granola.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"
#include "support/scoped_timezone.hpp"

namespace zoral::test {
namespace {

namespace imports = services::imports;
using integrations::granola::GranolaAttendee;
using integrations::granola::GranolaMeeting;
using integrations::granola::GranolaTranscriptSegment;
using models::integrations::ConfirmAttendeesRequest;
using nlohmann::json;

// For literals that are known to parse, since the optional is dereferenced without a check.
utils::DateTime at(const char* text) { return *utils::parse_datetime(text); }

GranolaMeeting meeting(const std::string& id, std::vector<GranolaAttendee> attendees = {}) {
  GranolaMeeting m;
  m.id = id;
  m.title = "Sync " + id;
  m.created_at = at("2026-03-02T10:00:00+00:00");
  m.meeting_date = m.created_at;
  // The escaped &lt;b&gt; must stay as text, while the script and the javascript: target must go.
  // The expected texts below show all three outcomes.
  m.notes_html = "<p>Plan &lt;b&gt;</p><script>alert(1)</script><a href=\"javascript:x()\">bad</a>";
  m.attendees = std::move(attendees);
  return m;
}

// A null pointer leaves the field unset, while "" sets it to an empty string. The tests need both,
// because an address can be absent or empty.
GranolaAttendee attendee(const char* email, const char* name = nullptr) {
  GranolaAttendee a;
  if (email) a.email = email;
  if (name) a.name = name;
  return a;
}

class GranolaImport : public ::testing::Test {
 protected:
  // Ann and Bob are the people an attendee address can lead to. Any other address stays a stranger
  // unless a test adds a contact for it.
  void SetUp() override {
    people.person({.id = "p-ann", .name = "Ann", .emails = {"ann@x.com"}});
    people.person({.id = "p-bob", .name = "Bob", .emails = {"bob@x.com"}});
    people.google_connection();
  }

  // Stores an event the way the calendar table keeps it: the attendees as a JSON array of objects
  // with an email. The start stays the text that was passed in, so a case can choose its own
  // offset.
  void event(const std::string& id, const std::string& start, const json& emails, bool all_day = false,
             const std::string& status = "confirmed") {
    json attendees = json::array();
    for (const auto& email : emails) attendees.push_back({{"email", email}});
    db->execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, start_time, is_all_day, attendees,"
        " status) VALUES (?, ?, 'cal', ?, ?, ?, ?)",
        {id, id, start, all_day, attendees.dump(), status});
  }

  // A NULL column becomes a JSON null, which lets a test tell a note without metadata from one
  // with an empty list.
  json metadata_of(const std::string& meeting_id) {
    const auto row = db->query_one("SELECT source_metadata FROM notes WHERE source_id = ?", {meeting_id});
    const auto text = row->text("source_metadata");
    return text ? json::parse(*text) : json();
  }

  // The lowest rowid picks the oldest note when "create_new" has added a second one for the
  // meeting.
  std::string note_of(const std::string& meeting_id) {
    return db->query_one("SELECT id FROM notes WHERE source_id = ? ORDER BY rowid LIMIT 1", {meeting_id})->text("id").value();
  }

  MigratedDatabase db;
  // Built from the connection in db, so db has to be declared first: members are initialised in
  // the order of declaration.
  PeopleFixtures people{*db};
};

TEST_F(GranolaImport, TheNoteHoldsTheSanitisedNotesTheTranscriptAndTheAttendees) {
  // The first attendee has no address and still appears in the text by name, since the attendee
  // line does not depend on an address.
  auto m = meeting("m1", {attendee(nullptr, "Nobody <Jr>"), attendee("none@x.com", "Al")});
  GranolaTranscriptSegment mine, theirs, unnamed;
  // The label comes from the segment: the microphone source is "You", a named speaker keeps the
  // name, and a segment with neither becomes "Participant".
  mine.source = "microphone";
  mine.text = "a < b";
  theirs.speaker = "Eve";
  theirs.text = "yes";
  unnamed.text = "hm";
  m.transcript_segments = {mine, theirs, unnamed};
  const auto counts = imports::import_granola_meetings(*db, {m}, true, "skip");
  EXPECT_EQ(counts.imported, 1);
  const auto note = db->query_one("SELECT * FROM notes WHERE source_id = 'm1'");
  // The script is gone with its content, while the bad link loses only its target and keeps its
  // text. Names and spoken text are escaped, so "a < b" becomes "a &lt; b". A rule separates the
  // notes, the transcript and the attendees.
  EXPECT_EQ(note->text("text"),
            "<p>Plan &lt;b&gt;</p><a>bad</a><hr><h2>Transcript</h2><p><strong>You:</strong> a &lt; b</p>"
            "<p><strong>Eve:</strong> yes</p><p><strong>Participant:</strong> hm</p>"
            "<hr><p><strong>Attendees:</strong> Nobody &lt;Jr&gt;, Al</p>");
  EXPECT_EQ(note->text("type"), "work");
  EXPECT_EQ(note->text("title"), "Sync m1");
  EXPECT_EQ(db.count("SELECT count(*) FROM folders WHERE name = 'Granola' AND id = ?", {note->text("folder_id").value()}), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM import_history WHERE source = 'granola' AND source_id = 'm1'"), 1);
  // "Participant" occurs only as a speaker label, so the hit shows that the whole composed text is
  // indexed, not just the meeting's notes.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'Participant'"), 1);

  // With no segments and no attendees the note is the sanitised notes alone, without a trailing
  // rule or heading.
  imports::import_granola_meetings(*db, {meeting("m2")}, false, "skip");
  EXPECT_EQ(db->query_one("SELECT text FROM notes WHERE source_id = 'm2'")->text("text"), "<p>Plan &lt;b&gt;</p><a>bad</a>");
}

TEST_F(GranolaImport, TheNoteKeepsTheConvertersMarkup) {
  auto m = meeting("m1");
  // Sanitising must not break what the converter makes: the disabled checkbox, the classes and the
  // embedded image stay. The plain text input is dropped, and the image gains lazy loading.
  m.notes_html =
      "<ul><li class=\"task-item\"><input type=\"checkbox\" disabled> do</li></ul><span class=\"mention\">@Ann</span>"
      "<div class=\"callout\"><strong>Note:</strong> x</div><input type=\"text\"><img src=\"data:image/png;base64,AA\">";
  imports::import_granola_meetings(*db, {m}, false, "skip");
  EXPECT_EQ(db->query_one("SELECT text FROM notes WHERE source_id = 'm1'")->text("text"),
            "<ul><li class=\"task-item\"><input type=\"checkbox\" disabled=\"\"> do</li></ul>"
            "<span class=\"mention\">@Ann</span><div class=\"callout\"><strong>Note:</strong> x</div>"
            "<img loading=\"lazy\" src=\"data:image/png;base64,AA\">");
}

TEST_F(GranolaImport, AttendeesWithoutAddressesGiveNoMetadata) {
  imports::import_granola_meetings(*db, {meeting("m1", {attendee(nullptr, "Al"), attendee("", "Bo")})});
  // Suggestions are keyed by address, so an absent or empty one gives no entry. With no entries at
  // all the column stays NULL.
  EXPECT_TRUE(metadata_of("m1").is_null());
  const auto suggestions = imports::get_attendee_suggestions(*db, note_of("m1"));
  // The note exists and is a Granola note, so the answer is an empty list with status "none", not
  // an empty optional.
  EXPECT_EQ(json(*suggestions), json({{"suggestions", json::array()}, {"status", "none"}}));
}

struct WindowCase {
  const char* name;
  const char* event_start;
  bool all_day;
  const char* status;
  bool confirmed;
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

// GranolaImport is already a test fixture, so only the parameter interface is added. TestWithParam
// would bring in a second Test base.
class GranolaCalendarWindow : public GranolaImport, public testing::WithParamInterface<WindowCase> {};

TEST_P(GranolaCalendarWindow, ConfirmsOnlyEventsAroundTheMeeting) {
  const auto& c = GetParam();
  // The event, the attendee and the stored person write the address in three different cases. They
  // match only if case is ignored, and the entry keeps the lower-case form.
  event("e1", c.event_start, json::array({"ANN@x.com"}), c.all_day, c.status);
  imports::import_granola_meetings(*db, {meeting("m1", {attendee("Ann@X.com")})});
  // Copied into a value on purpose: the JSON it is taken from is a temporary that is gone after
  // this line.
  const auto entry = metadata_of("m1")["attendee_suggestions"][0];
  EXPECT_EQ(entry["suggested_person_id"], "p-ann");
  EXPECT_EQ(entry["email"], "ann@x.com");
  // The person is suggested in every case; the calendar event only decides whether the suggestion
  // is confirmed without asking.
  EXPECT_EQ(entry["status"], c.confirmed ? "confirmed" : "pending");
  const auto note_id = note_of("m1");
  // The flag compares as 0 or 1: a confirmed attendee has exactly one link and one interaction,
  // and a pending one has neither.
  EXPECT_EQ(db.count("SELECT count(*) FROM note_people WHERE note_id = ? AND person_id = 'p-ann'", {note_id}), c.confirmed);
  EXPECT_EQ(db.count("SELECT count(*) FROM person_interactions WHERE content_id = ? AND person_id = 'p-ann'"
                     " AND interaction_type = 'participant' AND interaction_date = '2026-03-02'",
                     {note_id}),
            c.confirmed);
}

// The meeting is at 10:00Z. A start 20 minutes later counts, and 05:10-05:00 counts because it is
// 10:10Z, so instants are compared and not the text. A start 40 minutes earlier is outside the
// window.
INSTANTIATE_TEST_SUITE_P(
    Cases, GranolaCalendarWindow,
    testing::Values(WindowCase{"twenty_minutes_after_counts", "2026-03-02T10:20:00+00:00", false, "confirmed", true},
                    WindowCase{"other_offset_same_instant_counts", "2026-03-02T05:10:00-05:00", false, "confirmed", true},
                    WindowCase{"forty_minutes_before_does_not", "2026-03-02T09:20:00+00:00", false, "confirmed", false},
                    WindowCase{"cancelled_does_not", "2026-03-02T10:00:00+00:00", false, "cancelled", false},
                    WindowCase{"all_day_never_counts", "2026-03-02", true, "confirmed", false}),
    [](const testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

TEST_F(GranolaImport, AContactOnlyAttendeeBecomesOnePersonFoundBySearchAndReusedLater) {
  people.google_contact(
      {.id = "gc-1", .display_name = "Dana Contact", .emails = R"([{"value": "Dana@Y.com", "type": "work"}])"});
  people.google_contact({.id = "gc-2", .display_name = "Jim Bob", .emails = R"([{"value": "jimdana@y.com"}])"});
  // Being on the event is what confirms Dana, and confirming a contact without a person creates
  // that person.
  event("e1", "2026-03-02T10:00:00+00:00", json::array({"dana@y.com"}));
  imports::import_granola_meetings(*db, {meeting("m1", {attendee("dana@y.com")})});
  imports::import_granola_meetings(*db, {meeting("m2", {attendee("dana@y.com")})});
  // Two meetings leave one person: the second import finds the person made by the first through
  // the address or the linked contact.
  EXPECT_EQ(db.count("SELECT count(*) FROM people WHERE linked_google_contact_id = 'gc-1'"), 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM people WHERE linked_google_contact_id = 'gc-2'"), 0);
  const auto person = db->query_one("SELECT id, name FROM people WHERE linked_google_contact_id = 'gc-1'");
  EXPECT_EQ(person->text("name"), "Dana Contact");
  // The new person is in the search index at once, as the name of this test asks.
  EXPECT_EQ(db.count("SELECT count(*) FROM people_fts WHERE people_fts MATCH 'Dana'"), 1);
  for (const char* id : {"m1", "m2"}) {
    const auto entry = metadata_of(id)["attendee_suggestions"][0];
    EXPECT_EQ(entry["confirmed_person_id"], person->text("id").value()) << id;
    EXPECT_EQ(entry["status"], "confirmed") << id;
  }
  // Not in the calendar: only suggested, nothing made.
  imports::import_granola_meetings(*db, {meeting("m3", {attendee("jimdana@y.com")})});
  // The event lists only Dana's address, so this attendee stays a suggestion that names the
  // contact.
  EXPECT_EQ(metadata_of("m3")["attendee_suggestions"][0]["suggested_google_contact_id"], "gc-2");
  EXPECT_EQ(db.count("SELECT count(*) FROM people WHERE linked_google_contact_id = 'gc-2'"), 0);
}

TEST_F(GranolaImport, AContactAddressMatchesOnlyAsAWholeAddress) {
  people.google_contact({.id = "gc-1", .display_name = "Jim Bob", .emails = R"([{"value": "jimbob@x.com"}])"});
  imports::import_granola_meetings(*db, {meeting("m1", {attendee("bob@z.com"), attendee("b@x.com")})});
  const auto metadata = metadata_of("m1");  // kept alive: a loop over a temporary's member would dangle
  for (const auto& entry : metadata["attendee_suggestions"])
    EXPECT_TRUE(entry["suggested_google_contact_id"].is_null()) << entry["email"];
}

struct StatusCase {
  const char* name;
  std::vector<const char*> emails;
  const char* status;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class GranolaLinkingStatus : public GranolaImport, public testing::WithParamInterface<StatusCase> {};

TEST_P(GranolaLinkingStatus, FollowsTheConfirmedAndPendingEntries) {
  // Ann and Bob are both on the event, so each is confirmed when attending. The stranger is
  // neither on the event nor a known person and stays pending.
  event("e1", "2026-03-02T10:00:00+00:00", json::array({"ann@x.com", "bob@x.com"}));
  std::vector<GranolaAttendee> attendees;
  for (const char* email : GetParam().emails) attendees.push_back(attendee(email));
  imports::import_granola_meetings(*db, {meeting("m1", attendees)});
  EXPECT_EQ(metadata_of("m1")["attendee_linking_status"], GetParam().status);
}

// Two of two confirmed is "complete", one of two is "partial" and none is "pending".
INSTANTIATE_TEST_SUITE_P(Cases, GranolaLinkingStatus,
                         testing::Values(StatusCase{"all_confirmed", {"ann@x.com", "bob@x.com"}, "complete"},
                                         StatusCase{"some_confirmed", {"ann@x.com", "stranger@x.com"}, "partial"},
                                         StatusCase{"none_confirmed", {"stranger@x.com"}, "pending"}),
                         [](const testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

TEST_F(GranolaImport, DuplicateActions) {
  event("e1", "2026-03-02T10:00:00+00:00", json::array({"ann@x.com"}));
  // This first import confirms Ann through the event, which gives the later update a confirmed
  // entry to replace.
  imports::import_granola_meetings(*db, {meeting("m1", {attendee("ann@x.com")})});
  auto changed = meeting("m1", {attendee("ann@x.com")});
  changed.notes_html = "<p>changed</p>";

  const auto skipped = imports::import_granola_meetings(*db, {changed}, true, "skip");
  EXPECT_EQ(skipped.skipped, 1);

  const auto updated = imports::import_granola_meetings(*db, {changed}, true, "update");
  // An update has its own count here and is not added to imported, unlike in the Google Docs
  // import.
  EXPECT_EQ(updated.updated, 1);
  EXPECT_EQ(updated.imported, 0);
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE source_id = 'm1' AND text LIKE '%changed%'"), 1);
  // The update makes the suggestions anew without confirming anything by itself.
  EXPECT_EQ(metadata_of("m1")["attendee_suggestions"][0]["status"], "pending");
  // One hit after the update shows that the changed text reached the search index.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes_fts WHERE notes_fts MATCH 'changed'"), 1);

  const auto second = imports::import_granola_meetings(*db, {changed}, true, "create_new");
  EXPECT_EQ(second.imported, 1);
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE source_id = 'm1'"), 2);
  // Imported and updated notes carry the one form of the column that every other note write gets.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE source_id = 'm1' AND updated_at GLOB"
                     " '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9]+00:00'"),
            2);
}

TEST_F(GranolaImport, NotesAreDatedByTheLocalDayOfTheMeeting) {
  // Set before the import, because the day is worked out from the zone in force while the note is
  // written.
  ScopedTimezone zone("America/Los_Angeles");
  auto m = meeting("m1");
  m.meeting_date = at("2026-03-03T02:00:00+00:00");  // the evening before in California
  imports::import_granola_meetings(*db, {m});
  const auto note = db->query_one("SELECT date, timestamp FROM notes WHERE source_id = 'm1'");
  // 02:00Z on the 3rd is 18:00 on the 2nd in Los Angeles. The day follows the local clock, while
  // timestamp keeps the time as the meeting gave it.
  EXPECT_EQ(note->text("date"), "2026-03-02");
  EXPECT_EQ(note->text("timestamp"), "2026-03-03T02:00:00+00:00");
}

TEST_F(GranolaImport, AMeetingThatFailsLeavesTheOthers) {
  auto huge = meeting("big");
  // One byte over the limit, so this meeting fails before the good one is reached.
  huge.notes_html = std::string(imports::kMaxImportedHtmlBytes + 1, 'x');
  const auto counts = imports::import_granola_meetings(*db, {huge, meeting("ok")});
  EXPECT_EQ(counts.failed, 1);
  EXPECT_EQ(counts.imported, 1);
  // A failed meeting leaves no history row, unlike a failed Apple note, which is recorded with
  // status "error".
  EXPECT_EQ(db.count("SELECT count(*) FROM import_history WHERE source_id = 'big'"), 0);
}

class GranolaConfirmations : public GranolaImport {
 protected:
  void SetUp() override {
    // The people have to exist before the import, or Ann and Bob could not be suggested.
    GranolaImport::SetUp();
    // No event is stored, so all three entries start as pending and the tests decide each one
    // themselves. Cy has no person at all.
    imports::import_granola_meetings(
        *db, {meeting("m1", {attendee("ann@x.com"), attendee("bob@x.com"), attendee("cy@x.com", "Cy")})});
    note_id = note_of("m1");
  }
  // Goes through the request parser, so the tests send the same JSON a client would. The note must
  // exist, because the optional is dereferenced unchecked.
  models::integrations::ConfirmAttendeesResponse confirm(const json& confirmations) {
    return *imports::confirm_attendees(*db, note_id, ConfirmAttendeesRequest::parse({{"confirmations", confirmations}}));
  }
  std::string note_id;
};

TEST_F(GranolaConfirmations, ConfirmingOneOfThreeIsPartialAndLinksThePerson) {
  // The first address matches its entry despite the capitals. The second belongs to no entry of
  // the note, so it is passed over even though p-bob exists.
  const auto counts = confirm(json::array({{{"email", "ANN@x.com"}, {"person_id", "p-ann"}, {"action", "confirm"}},
                                           {{"email", "nobody@x.com"}, {"person_id", "p-bob"}, {"action", "confirm"}}}));
  EXPECT_EQ(counts.linked, 1);
  EXPECT_EQ(counts.interactions_created, 1);
  // Bob and Cy are still pending beside the confirmed Ann, which makes the status "partial".
  EXPECT_EQ(metadata_of("m1")["attendee_linking_status"], "partial");
  EXPECT_EQ(db.count("SELECT count(*) FROM note_people WHERE note_id = ? AND person_id = 'p-ann'", {note_id}), 1);
  // Each underscore in LIKE stands for one character, so this asks for whole seconds with +00:00,
  // the form the imports write.
  EXPECT_EQ(db.count("SELECT count(*) FROM notes WHERE id = ? AND updated_at LIKE '____-__-__T__:__:__+00:00'",
                     {note_id}),
            1);
}

TEST_F(GranolaConfirmations, ConfirmingEveryEntryIsCompleteAndTheLaterConfirmationWins) {
  // Ann is first skipped and then confirmed. Only the last answer for an address is used, so she
  // counts as linked and skipped is 2, not 3.
  const auto counts = confirm(json::array({{{"email", "ann@x.com"}, {"action", "skip"}},
                                           {{"email", "ann@x.com"}, {"person_id", "p-ann"}, {"action", "confirm"}},
                                           {{"email", "bob@x.com"}, {"action", "skip"}},
                                           {{"email", "cy@x.com"}, {"action", "skip"}}}));
  EXPECT_EQ(counts.linked, 1);
  EXPECT_EQ(counts.skipped, 2);
  const auto metadata = metadata_of("m1");
  // Skipped entries count as settled: the status is "complete" once nothing is pending, even if
  // only one person was linked.
  EXPECT_EQ(metadata["attendee_linking_status"], "complete");
  EXPECT_EQ(metadata["attendee_suggestions"][0]["status"], "confirmed");
  EXPECT_EQ(metadata["attendee_suggestions"][2]["status"], "skipped");
}

TEST_F(GranolaConfirmations, ConfirmationsThatLinkNobodyChangeNothing) {
  // Three answers without effect: a person who does not exist, a confirmation that names no
  // person, and a skip for an address the note does not have. None may be counted, and the entries
  // stay as they were.
  const auto counts = confirm(json::array({{{"email", "ann@x.com"}, {"person_id", "no-such"}, {"action", "confirm"}},
                                           {{"email", "bob@x.com"}, {"action", "confirm"}},
                                           {{"email", "else@x.com"}, {"action", "skip"}}}));
  EXPECT_EQ(counts.linked, 0);
  EXPECT_EQ(counts.skipped, 0);
  const auto metadata = metadata_of("m1");
  EXPECT_EQ(metadata["attendee_linking_status"], "pending");
  EXPECT_EQ(metadata["attendee_suggestions"][0]["status"], "pending");
  EXPECT_EQ(db.count("SELECT count(*) FROM note_people WHERE note_id = ?", {note_id}), 0);
}

TEST_F(GranolaConfirmations, ANoteWithoutMetadataBecomesComplete) {
  imports::import_granola_meetings(*db, {meeting("bare")});
  const auto bare = note_of("bare");
  // An empty list is still a valid request and writes the metadata. json::array() is needed
  // because empty braces would make a JSON null.
  ASSERT_TRUE(imports::confirm_attendees(*db, bare, ConfirmAttendeesRequest::parse({{"confirmations", json::array()}})));
  // With no entries nothing can be pending, so the status is "complete". Before this call the
  // column was NULL.
  EXPECT_EQ(metadata_of("bare"), json({{"attendee_linking_status", "complete"}, {"attendee_suggestions", json::array()}}));
}

TEST_F(GranolaConfirmations, StoredEntriesOfAnotherShapeArePassedOver) {
  // Three kinds of entry: a bare number, an object without an address, and a usable one whose
  // address is in capitals.
  db->execute("INSERT INTO notes (id, text, source, source_metadata) VALUES ('odd', 'x', 'granola', ?)",
              {R"({"attendee_suggestions": [7, {"status": "pending"}, {"email": "A@x.com", "status": "pending"}]})"});
  const auto counts = imports::confirm_attendees(
      *db, "odd", ConfirmAttendeesRequest::parse({{"confirmations", {{{"email", "a@x.com"}, {"action", "skip"}}}}}));
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->skipped, 1);
  const auto stored = json::parse(db->query_one("SELECT source_metadata FROM notes WHERE id = 'odd'")->text("source_metadata").value());
  // The number is written back in its place, so entries the code cannot read are kept and the
  // order of the list stays the same.
  EXPECT_EQ(stored["attendee_suggestions"][0], 7);
  EXPECT_EQ(stored["attendee_linking_status"], "partial");  // the entry without an address is still pending
}

TEST_F(GranolaConfirmations, NotesOfOtherSourcesAreNotFound) {
  db->execute("INSERT INTO notes (id, text, source) VALUES ('manual-1', 'x', 'manual')");
  // An empty optional means "not found" and differs from the empty list that a Granola note
  // without attendees gives.
  EXPECT_FALSE(imports::get_attendee_suggestions(*db, "manual-1"));
  // The source is checked even when there is nothing to confirm, so no metadata is added to a
  // manual note.
  EXPECT_FALSE(imports::confirm_attendees(*db, "manual-1", {}));
}

}  // namespace
}  // namespace zoral::test
