// The people service and the interaction index against a real database: contacts, the own card,
// the feature switch, the population, the back-fill and timeline paging.
#include "services/people/people.hpp"

#include <gtest/gtest.h>

#include "services/content/notes.hpp"
#include "services/people/person_interactions.hpp"
#include "services/people/person_interactions_population.hpp"
#include "support/migrated_db.hpp"
#include "support/recording_push_buffer.hpp"

namespace zoral::test {
namespace {

using http::Json;

// A new database for each test, as the fixture is rebuilt every time. Settings and people counts
// therefore start from the migrated defaults.
class PeopleService : public ::testing::Test {
 protected:
  MigratedDatabase db;

  // Goes through the service rather than SQL and returns the id the service gave, for tests that
  // need a person and nothing more.
  std::string person_named(const std::string& name) {
    models::people::PersonCreate person;
    person.name = name;
    return services::people::create_person(*db, person).person.base.id;
  }
};

// Follows one person from creation to deletion. The two addresses differ only in case, yet both
// are stored as contacts.
TEST_F(PeopleService, ContactsAreFoundByEmailIgnoringCaseAndReplacedByAnUpdate) {
  const auto created = services::people::create_person(*db, models::people::PersonCreate::parse(Json::parse(R"({
      "name": "Ada", "company": "Engines", "contacts": [
        {"contact_type": "email", "contact_value": "Ada@Example.org", "is_primary": true},
        {"contact_type": "email", "contact_value": "ada@example.ORG"}]})")));
  // Both contacts match the search, but the person must be returned once, not once per matching
  // contact.
  EXPECT_EQ(services::people::find_people_by_email(*db, "ADA@example.org").size(), 1u);
  EXPECT_EQ(services::people::get_primary_email(*db, created.person.base.id), "Ada@Example.org");

  ScopedPushRecorder pushes;
  const auto& id = created.person.base.id;
  // An empty body names no field, so nothing is touched: the two contacts stay and no push is
  // made.
  EXPECT_EQ(
      services::people::update_person(*db, id, models::people::PersonUpdate::parse(Json::object()))->contacts.size(),
      2u);
  EXPECT_TRUE(pushes->changes().empty());
  // A list that is present but empty means replace with nothing, unlike an absent one. The company
  // was not sent and must survive.
  const auto updated =
      services::people::update_person(*db, id, models::people::PersonUpdate::parse(Json::parse(R"({"contacts": []})")));
  EXPECT_TRUE(updated->contacts.empty());
  EXPECT_EQ(updated->person.texts[1], "Engines");
  // The recorder has run since before the empty update, so a single entry also proves that the
  // first call stayed silent.
  EXPECT_EQ(pushes->changes(), (std::vector<PushedChange>{{id, "person", "upsert"}}));

  // The second call returns false because the person no longer counts as present. The search index
  // must lose its row too, or a deleted person would still be found.
  EXPECT_TRUE(services::people::delete_person(*db, id));
  EXPECT_FALSE(services::people::delete_person(*db, id));
  EXPECT_FALSE(services::people::get_person(*db, id));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM people_fts"), 0);
}

// The location is the path to the faulty value, beginning with "body". For an element of a list it
// includes the index, as in body, contacts, 0, contact_type.
TEST_F(PeopleService, BadBodiesNameTheirFields) {
  struct Case {
    const char* body;
    Json loc;
  } cases[] = {
      {R"({})", Json::array({"body", "name"})},
      {R"({"name": "A", "birthday": "1990-02-30"})", Json::array({"body", "birthday"})},
      {R"({"name": "A", "contacts": [{"contact_type": "fax", "contact_value": "1"}]})",
       Json::array({"body", "contacts", 0, "contact_type"})},
  };
  for (const auto& c : cases) {
    try {
      // Parsing has to throw. Getting past it reports the body as wrongly accepted, and an
      // exception of another type is not caught here and fails the test as well.
      models::people::PersonCreate::parse(Json::parse(c.body));
      ADD_FAILURE() << c.body;
    } catch (const http::ValidationError& error) {
      EXPECT_EQ(error.detail()[0]["loc"], c.loc) << c.body;
    }
  }
}

TEST_F(PeopleService, TheOwnCardNeedsARealDisplayNameAndIsMadeOnce) {
  EXPECT_FALSE(services::people::get_or_create_self(*db));  // the default "User"
  // The value is stored as JSON text, so the name carries its own quotation marks inside the
  // string.
  db->execute("UPDATE settings SET value = ? WHERE key = 'display_name'", {"\"Grace\""});
  const auto card = services::people::get_or_create_self(*db);
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->person.is_self);
  // The second call finds the existing card. A new one per call would leave the user with several
  // own cards.
  EXPECT_EQ(services::people::get_or_create_self(*db)->person.base.id, card->person.base.id);
}

// The switch works one way: the number of people decides only until it has turned on.
TEST_F(PeopleService, TheFeatureTurnsOnAtFivePeopleAndStaysOn) {
  std::vector<std::string> ids;
  for (const char* name : {"A", "B", "C", "D"}) ids.push_back(person_named(name));
  EXPECT_FALSE(services::people::check_people_feature_active(*db).active);
  // Below the threshold the check must leave no setting behind, not even a false one.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM settings WHERE key = 'people_feature_active'"), 0);
  ids.push_back(person_named("E"));
  EXPECT_TRUE(services::people::check_people_feature_active(*db).active);
  // Deleting everybody brings the count down to zero, which would turn the feature off if the
  // check simply counted again.
  for (const auto& id : ids) services::people::delete_person(*db, id);
  const auto status = services::people::check_people_feature_active(*db);
  EXPECT_TRUE(status.active);
  EXPECT_FALSE(status.onboarding_dismissed);
}

// The window is 50 characters on either side of the position, with dots only where text was cut.
// In the second case position 100 is the line break: characters 50 to 99 are the 50 a's, and 100
// to 149 are the break, turned into a space, and 49 b's.
TEST_F(PeopleService, ContextAroundAMentionCountsCharacters) {
  struct Case {
    std::string text;
    std::size_t position;
    std::string expected;
  } cases[] = {
      {"twenty characters!!!", 10, "twenty characters!!!"},
      {std::string(100, 'a') + "\n" + std::string(200, 'b'), 100,
       "..." + std::string(50, 'a') + " " + std::string(49, 'b') + "..."},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::people::extract_context_around_position(c.text, c.position), c.expected);
}

TEST_F(PeopleService, PopulationIsIdempotentAndRestartable) {
  // Three names in each of 120 notes give the 360 mentions expected below.
  for (int i = 0; i < 120; ++i) services::content::create_note(*db, {.text = "@Ann @Ben @Cy " + std::to_string(i)});
  // Clears whatever creating the notes has already indexed, so the first run has to add every row
  // itself.
  db->exec_script("DELETE FROM person_interactions");
  const auto first = services::people::run_full_population(*db);
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["note_mentions"], 360);
  EXPECT_TRUE(services::people::is_populated(*db));

  db->exec_script("DELETE FROM person_interactions WHERE rowid % 2 = 0");  // a run that stopped half-way
  const auto again = services::people::run_full_population(*db);
  // The result counts rows added, not mentions seen. Half of the 360 consecutive rowids are even,
  // so 180 were removed and 180 come back, without doubling those that stayed.
  EXPECT_EQ(again["note_mentions"], 180);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions"), 360);
}

TEST_F(PeopleService, AnInteractionIsStoredOnceWithItsSummaryCutInCharacters) {
  std::string summary;
  // Two bytes per character make 6000 bytes for 3000 characters. A cut at 2000 bytes would leave
  // 1000 characters, so the expected length tells the two apart.
  for (int i = 0; i < 3000; ++i) summary += "\xC3\xA9";  // é
  const services::people::InteractionRecord record{"Ann",        "note",       "note-1",     "mention", "person-1",
                                                   std::nullopt, std::nullopt, std::nullopt, summary};
  EXPECT_TRUE(services::people::add_interaction(*db, record));
  // Storing the same record again returns false and adds no row, which is what lets the population
  // run repeatedly.
  EXPECT_FALSE(services::people::add_interaction(*db, record));
  EXPECT_EQ(db.count("SELECT length(context_summary) FROM person_interactions"), 2000);
}

// Mentions written straight into the tables: `notes` notes with three people each.
void add_mentions(MigratedDatabase& db, int notes) {
  // One transaction spares a commit for each of more than a thousand inserts. Writing to the
  // tables directly also leaves person_interactions empty, so the population has everything to do.
  database::Transaction transaction(*db);
  for (const char* person : {"p1", "p2", "p3"})
    db->execute("INSERT INTO people (id, name) VALUES (?, ?)", {person, person});
  for (int i = 0; i < notes; ++i) {
    const std::string note = "note-" + std::to_string(i);
    db->execute("INSERT INTO notes (id, text, date) VALUES (?, 'met @p1 @p2 @p3', '2026-01-02')", {note});
    for (const char* person : {"p1", "p2", "p3"})
      db->execute("INSERT INTO note_people (note_id, person_id, position) VALUES (?, ?, 4)", {note, person});
  }
  transaction.commit();
}

// The total is counted over the links and still includes those of the deleted note: 1200 minus the
// 3 removed links is 1197. The run then skips the 3 of note-7 and ends at 1194, below the total it
// announced.
TEST_F(PeopleService, PopulationPagesOverEveryMentionOfLiveNotes) {
  add_mentions(db, 400);  // 1200 mentions: more than one page
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id = 'note-7'");
  db->execute("DELETE FROM note_people WHERE note_id = 'note-300'");  // a gap in the rowids
  std::vector<std::int64_t> reported;
  const auto result =
      services::people::run_full_population(*db, [&](const std::string& phase, std::int64_t done, std::int64_t total) {
        EXPECT_EQ(phase, "note_mentions");
        EXPECT_EQ(total, 1197);
        reported.push_back(done);
      });
  EXPECT_EQ(result["note_mentions"], 1194);
  EXPECT_EQ(reported.back(), 1194);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE content_id = 'note-7'"), 0);
  // As many distinct pairs of note and person as rows reported, so no mention was read twice where
  // two pages meet.
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT content_id || person_id) FROM person_interactions"), 1194);
}

// Notes deleted behind the population's position while it runs (the user keeps working) must not
// shift the rows still ahead of it: every mention of the notes still live gets its row.
TEST_F(PeopleService, WritesDuringThePopulationMakeItSkipNothing) {
  add_mentions(db, 400);  // 1200 mentions: more than one page
  bool deleted = false;
  // The progress callback is used as a hook into the middle of the run: its first call deletes
  // nine links on the same connection. Paging by a row offset would then start the next page nine
  // rows too far on.
  services::people::run_full_population(*db, [&](const std::string&, std::int64_t, std::int64_t) {
    if (deleted) return;
    db->execute("DELETE FROM note_people WHERE note_id IN ('note-0', 'note-1', 'note-2')");
    deleted = true;
  });
  // The three notes are left out because their rows may already have been written before the
  // deletion. The other 397 notes give 3 × 397 = 1191.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE content_id NOT IN ('note-0', 'note-1', 'note-2')"),
            1191);
}

// Attendee flags come as true, false, null or not at all; only true counts, and nothing stops the run.
TEST_F(PeopleService, PopulationReadsEventAttendeesWhateverTheirFlagsHold) {
  // The second event has no start time and a list that is not JSON, so one broken row must not end
  // the run for the others.
  db->execute(
      "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time, attendees)"
      " VALUES ('ev1', 'g1', 'c1', 'Review', '2026-05-04T10:00:00', ?), ('ev2', 'g2', 'c1', 'Bad', NULL, 'not json')",
      {R"([{"email": "null@x.org", "is_self": null, "is_organizer": null},
           {"email": "me@x.org", "is_self": true},
           {"email": "org@x.org", "display_name": "Org", "is_organizer": true},
           {"email": "odd@x.org", "is_self": "yes"}, 7, {"display_name": "No address"}])"});
  const auto result = services::people::run_full_population(*db);
  EXPECT_EQ(result["status"], "completed") << result.dump();
  // Counted are null@, org@ and odd@, whose "yes" is a string and not true. The own address, the
  // bare number and the entry without an address are passed over.
  EXPECT_EQ(result["event_participants"], 3);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE person_email = 'me@x.org'"), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE person_email = 'org@x.org'"
                     " AND interaction_type = 'organizer'"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE person_email = 'null@x.org'"
                     " AND interaction_type = 'participant'"),
            1);
}

// The population tunes its connection for bulk writes; the connection's next user (a pooled
// connection above all) must get it back as it was, whether the run succeeded or failed.
TEST_F(PeopleService, PopulationGivesItsConnectionBackWithItsSettings) {
  // Reads the three settings from the connection itself, since they belong to a connection and
  // would not show on another one.
  const auto settings = [&] {
    return std::vector<std::int64_t>{db.count("PRAGMA synchronous"), db.count("PRAGMA cache_size"),
                                     db.count("PRAGMA wal_autocheckpoint")};
  };
  const auto before = settings();
  add_mentions(db, 2);
  EXPECT_EQ(services::people::run_full_population(*db)["status"], "completed");
  EXPECT_EQ(settings(), before);
  // Without its source table the run has to fail. It reports this as a status instead of throwing,
  // and it must restore the settings on that path too.
  db->exec_script("DROP TABLE note_people");
  EXPECT_EQ(services::people::run_full_population(*db)["status"], "failed");
  EXPECT_EQ(settings(), before);
}

// 150 rows point at content that does not exist and can never get a summary. They come before the
// one that can, so a back-fill that fetched the first unfilled rows again and again might never
// get to it.
TEST_F(PeopleService, BackfillIsNotStoppedByRowsItCannotFill) {
  for (int i = 0; i < 150; ++i)
    services::people::add_interaction(*db, {"Ann", "find", "find-" + std::to_string(i), "mention"});
  const auto note = services::content::create_note(*db, {.text = "no mentions here"});
  // Added by hand because the text mentions nobody. It has no summary yet, and the back-fill
  // builds one from the title, "Untitled" here, and the text.
  services::people::add_interaction(*db, {"Ann", "note", note.note.id, "mention"});
  EXPECT_EQ(services::people::run_context_summary_backfill(*db), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM person_interactions WHERE context_summary = 'Untitled: no mentions here'"),
            1);
}

TEST_F(PeopleService, TimelinePagesOverThePersonsRows) {
  const auto id = person_named("Dee");
  // Days run from 01 to 25: i = 8 is padded to "2026-01-09" and i = 9 gives "2026-01-10".
  // Unpadded, the dates would not sort as text.
  for (int i = 0; i < 25; ++i)
    services::people::add_interaction(*db,
                                      {"Dee", "event", "event-" + std::to_string(i), "participant", id, std::nullopt,
                                       "2026-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1)});
  // With 25 rows and a limit of 10, offset 0 leaves more to come. Offset 20 returns the last 5,
  // and the total stays 25 on either page.
  struct Case {
    std::int64_t offset;
    std::size_t items;
    bool has_more;
  } cases[] = {{0, 10, true}, {20, 5, false}};
  for (const auto& c : cases) {
    const auto timeline = services::people::get_person_timeline(*db, id, {.limit = 10, .offset = c.offset});
    EXPECT_EQ(timeline.interactions.size(), c.items);
    EXPECT_EQ(timeline.total_count, 25);
    EXPECT_EQ(timeline.has_more, c.has_more);
  }
  // The total follows the filter: all rows are events, so asking for notes gives 0, not 25.
  EXPECT_EQ(
      services::people::get_person_timeline(*db, id, {.content_types = std::vector<std::string>{"note"}}).total_count,
      0);
  // An unknown id is answered with an empty person rather than an exception.
  EXPECT_FALSE(services::people::get_person_timeline(*db, "nobody").person);
}

}  // namespace
}  // namespace zoral::test
