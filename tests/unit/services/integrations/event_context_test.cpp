// The knowledge-graph context of an event on small graphs: unknown and empty events, the thread
// and topic caps and order, the own entry left out of the attendees but part of the query, one
// person listed twice, and a graph table that is missing.
#include "services/integrations/event_context.hpp"

#include <gtest/gtest.h>

#include "services/index/fts.hpp"
#include "support/migrated_db.hpp"
#include "support/people_fixtures.hpp"

namespace zoral::test {
namespace {

namespace service = services::integrations;
using Json = nlohmann::json;

// Compared as a whole object, so an added, absent or filled member fails the test as well as a
// wrong flag.
const Json kInactive = Json::parse(R"({"kg_active": false, "attendee_context": {}, "related_content": []})");

// Each test gets its own fixture object and so starts from its own database. A test builds the
// graph with ada_in_graph(), stores an event row with event() and then compares the JSON that
// context() returns.
class EventContext : public ::testing::Test {
 protected:
  // The attendees go into the row as raw text, which lets a test store text that is not JSON. A
  // nullopt title or attendee list is bound as SQL NULL.
  void event(const std::string& id, const std::optional<std::string>& title,
             const std::optional<std::string>& attendees) {
    db->execute(
        "INSERT INTO google_calendar_events (id, google_event_id, calendar_id, connection_id, title, start_time,"
        " end_time, attendees) VALUES (?, ?, 'main', 'conn-1', ?, '2026-03-10T09:00:00+01:00',"
        " '2026-03-10T10:00:00+01:00', ?)",
        {id, "g-" + id, title, attendees});
  }
  Json context(const std::string& id) { return Json(service::get_event_kg_context(*db, id)); }

  // Ada, a person with an entity in 6 active threads and one archived, co-occurring with 9
  // topics (one edge pointing at her) and with another person.
  void ada_in_graph() {
    // Two addresses for one person, so that attendee entries with different e-mails can lead to
    // the same context.
    people.person({.id = "p-ada", .name = "Ada", .emails = {"ada@example.com", "ada@work.example"}});
    people.entity("ent-ada", "Ada", "person", "p-ada");
    // Weights rise from 0.1 for t0 to 0.6 for t5. With a cap of five threads, t0 is the one that
    // has to drop out.
    for (int i = 0; i < 6; ++i) {
      people.thread("t" + std::to_string(i), "Thread " + std::to_string(i));
      people.thread_member("t" + std::to_string(i), "ent-ada", 0.1 * (i + 1));
    }
    people.thread("t-old", "Archived", "archived");
    // At 9.0 this would head the list if archived threads were not filtered out, so its absence
    // proves the filter and not the cap.
    people.thread_member("t-old", "ent-ada", 9.0);
    for (int i = 0; i < 9; ++i) {
      people.entity("topic" + std::to_string(i), "Topic " + std::to_string(i), "topic");
      // The one edge that points at Ada carries the highest topic evidence, 100. A lookup that
      // followed outgoing edges alone would lose Topic 0, while Topic 1 to Topic 8 have evidence 1
      // to 8.
      if (i == 0) people.edge("topic0", "ent-ada", 100);
      else people.edge("ent-ada", "topic" + std::to_string(i), i);
    }
    people.entity("ent-bob", "Bob", "person");
    // This is Ada's strongest edge, yet it leads to a person. It would come first among the topics
    // if the entity type were not checked.
    people.edge("ent-ada", "ent-bob", 500);
  }

  MigratedDatabase db;
  // Must stay below db: members are initialised in the order of declaration, and this one takes
  // the open database.
  PeopleFixtures people{*db};
};

TEST_F(EventContext, UnknownAndEmptyEventsAreInactive) {
  // No row has this id, and the result is still the plain inactive context, not an error.
  EXPECT_EQ(context("unknown"), kInactive);
  event("empty", std::nullopt, std::nullopt);
  EXPECT_EQ(context("empty"), kInactive);
  // Attendee text that does not parse counts like an absent list; the call must not throw.
  event("unreadable", std::nullopt, "not json");
  EXPECT_EQ(context("unreadable"), kInactive);
}

TEST_F(EventContext, AttendeesGetTheirHeaviestThreadsAndStrongestTopicsOnce) {
  ada_in_graph();
  people.person({.id = "p-me", .name = "Me", .emails = {"me@example.com"}});
  people.entity("ent-me", "Me", "person", "p-me");
  // The own person has an entity and an active thread too, so it is the is_self flag that keeps it
  // out of the attendees and not a lack of graph data.
  people.thread_member("t0", "ent-me");
  // Three entries are Ada: her address, the same in other case, and her second address. They must
  // fold into one person, and the entry without an address must be passed over.
  event("meeting", std::nullopt,
        R"([{"email": "ada@example.com", "display_name": null}, {"email": "me@example.com", "is_self": true},)"
        R"( {"email": "ADA@example.com"}, {"email": "ada@work.example"}, {"display_name": "No address"}])");

  const auto result = context("meeting");
  EXPECT_EQ(result["kg_active"], true);
  // ASSERT stops the test here, because result is const and operator[] on a const JSON object must
  // not be given an absent key.
  ASSERT_EQ(result["attendee_context"].size(), 1u) << result.dump();  // Ada once; the own entry left out
  const auto& ada = result["attendee_context"]["p-ada"];
  std::vector<std::string> threads, topics;
  for (const auto& thread : ada["threads"]) threads.push_back(thread["name"]);
  for (const auto& topic : ada["topics"]) topics.push_back(topic["name"]);
  // Heaviest first: 0.6 for Thread 5 down to 0.2 for Thread 1. Thread 0 falls to the cap, the
  // archived one to its status.
  EXPECT_EQ(threads, (std::vector<std::string>{"Thread 5", "Thread 4", "Thread 3", "Thread 2", "Thread 1"}));
  // 0.1 * 6 is not exactly 0.6 in binary floating point, hence the comparison with tolerance.
  EXPECT_DOUBLE_EQ(ada["threads"][0]["weight"].get<double>(), 0.6);
  // Eight of the nine topics fit: evidence 100, then 8 down to 2. Topic 1, with evidence 1, is
  // cut.
  EXPECT_EQ(topics, (std::vector<std::string>{"Topic 0", "Topic 8", "Topic 7", "Topic 6", "Topic 5", "Topic 4",
                                              "Topic 3", "Topic 2"}));
  EXPECT_EQ(ada["topics"][0]["evidence_count"], 100);
}

TEST_F(EventContext, AMissingGraphTableEndsTheAttendeeStepQuietly) {
  ada_in_graph();
  event("meeting", std::nullopt, R"([{"email": "ada@example.com"}])");
  // The graph is filled first, so the same event would give Ada's context if this table were still
  // there.
  db->execute("DROP TABLE kg_thread_entities");
  EXPECT_EQ(context("meeting"), kInactive);
}

TEST_F(EventContext, TheOwnNameTakesPartInTheRelatedContentQuery) {
  // None of the 40 filler notes contains the name, so the note that does has to be found by that
  // word and not by being the sole candidate.
  for (int i = 0; i < 40; ++i) {
    const auto id = "filler-" + std::to_string(i);
    db->execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, 'Filler', ?, '2026-01-05',"
                " '2026-01-05T09:00:00Z')",
                {id, "unrelated words number " + std::to_string(i)});
    services::index::sync_note_fts(*db, id);
  }
  db->execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES ('about-me', 'Quintessa', "
              "'Quintessa Quintessa Quintessa notes', '2026-01-05', '2026-01-05T09:00:00Z')");
  services::index::sync_note_fts(*db, "about-me");
  // The event has no title and its one attendee is the user, which leaves the display name as the
  // one word it shares with a note.
  event("meeting", std::nullopt, R"([{"email": "me@example.com", "display_name": "Quintessa", "is_self": true}])");

  const auto result = context("meeting");
  EXPECT_EQ(result["attendee_context"], Json::object());
  ASSERT_FALSE(result["related_content"].empty()) << result.dump();
  EXPECT_EQ(result["related_content"][0]["content_id"], "about-me");
  // The attendee context is empty here, so related content alone is enough to make the context
  // active.
  EXPECT_EQ(result["kg_active"], true);
}

}  // namespace
}  // namespace zoral::test
