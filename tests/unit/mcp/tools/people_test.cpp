// The person-context tool against a migrated database: id before name, exact names before
// containment, the multiple-match list by latest interaction, interactions cut to the readable
// types and to 15 counted / 10 listed, key topics stored as JSON or plain text.
#include <gtest/gtest.h>

#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

// Seeds people and their interactions, calls get_person_context and compares the Markdown reply.
// The lookup tests put several similar names in one store to show which person wins or in what
// order candidates are listed. The later tests fix one person and vary the stored details or the
// caller's rights. Calls that pass no rights use the helper's default set.
void add_person(database::Connection& db, const std::string& id, const std::string& name,
                const std::string& last_interaction = "") {
  // NULLIF turns the default empty string into NULL, which gives a person with no recorded
  // interaction instead of one with a blank date.
  db.execute("INSERT INTO people (id, name, last_interaction_at) VALUES (?, ?, NULLIF(?, ''))", {id, name, last_interaction});
}

// The row id joins person, type and item, so one person can have one interaction per item. The
// item itself need not exist, and the snippet starts as NULL.
void add_interaction(database::Connection& db, const std::string& person, const std::string& type, const std::string& id,
                     const std::string& date) {
  db.execute("INSERT INTO person_interactions (id, person_id, person_name, content_type, content_id, interaction_type,"
             " interaction_date, context_snippet) VALUES (?, ?, 'x', ?, ?, 'mention', ?, NULL)",
             {person + type + id, person, type, id, date});
}

TEST(GetPersonContext, FindsByIdBeforeNameAndByExactNameBeforeContainment) {
  MigratedDatabase db;
  add_person(*db, "p1", "Ann Lee");
  add_person(*db, "p2", "Annabel Ross", "2026-03-01");
  add_person(*db, "p3", "Joanna Ann", "2026-03-09");
  add_person(*db, "p4", "Annie Hall");
  // This name also contains "ann", so its absence from the list below shows that deleted people
  // are skipped.
  db->execute("UPDATE people SET is_deleted = 1 WHERE id = 'p4'");

  // Id and name point at different people on purpose: the id must win.
  EXPECT_TRUE(call_tool(*db, "get_person_context", {{"person_id", "p2"}, {"name", "Ann Lee"}}).starts_with("# Annabel Ross\n"));
  EXPECT_TRUE(call_tool(*db, "get_person_context", {{"name", "ann lee"}}).starts_with("# Ann Lee\n"));
  // No name equals "ann" but three live ones contain it. The order is 9 March, 1 March, then the
  // person with no date, the reverse of insertion, so row order cannot pass by luck.
  EXPECT_EQ(call_tool(*db, "get_person_context", {{"name", "ann"}}),
            "Multiple people match 'ann':\n\n"
            "- **Joanna Ann** — ID: `p3`\n"
            "- **Annabel Ross** — ID: `p2`\n"
            "- **Ann Lee** — ID: `p1`\n\n"
            "Please use get_person_context with the specific person_id.");
  // A deleted person gets the same answer by id as one who never existed.
  EXPECT_EQ(call_tool(*db, "get_person_context", {{"person_id", "p4"}}), "Person not found with ID: p4");
  EXPECT_TRUE(call_tool(*db, "get_person_context", {{"name", "Zed"}}).starts_with("No person found matching 'Zed'.\n\nTry:\n"));
  EXPECT_EQ(call_tool(*db, "get_person_context", nlohmann::json::object()),
            "Please provide either person_id or name to look up a person.");
}

TEST(GetPersonContext, ShowsTheWholePicture) {
  MigratedDatabase db;
  db->execute("INSERT INTO people (id, name, role, company, relationship_type, last_interaction_at, how_we_met,"
              " twitter_handle) VALUES ('p1', 'Ann Lee', 'CTO', 'Acme', 'colleague', '2026-03-02T10:00:00',"
              " 'At a conference', 'annlee')");
  db->execute("INSERT INTO people_contacts (id, person_id, contact_type, contact_value, is_primary)"
              " VALUES ('c1', 'p1', 'email', 'ann@acme.test', 1)");
  // Both summary lengths are stored and only the long one is expected. The topics are a JSON
  // array, which the reply joins with commas.
  db->execute("INSERT INTO person_summaries (id, person_id, status, summary_short, summary_long, key_topics)"
              " VALUES ('s1', 'p1', 'completed', 'Short', 'Long story', '[\"Budget\", \"Hiring\", \"Q3\"]')");
  // The interaction row holds no title; "Kickoff" has to be looked up through its content type and
  // id.
  db->execute("INSERT INTO notes (id, title, text) VALUES ('n1', 'Kickoff', 'x')");
  add_interaction(*db, "p1", "note", "n1", "2026-03-02T10:00:00");
  // One row exists, so no WHERE is needed. At 160 characters the snippet is over the limit and
  // must come back as 150 plus three dots.
  db->execute("UPDATE person_interactions SET context_snippet = ?", {std::string(160, 'a')});

  EXPECT_EQ(call_tool(*db, "get_person_context", {{"person_id", "p1"}}),
            "# Ann Lee\n\n**CTO at Acme**\n\n**Relationship**: colleague\n**Last interaction**: 2026-03-02\n\n"
            "## Summary\nLong story\n\n**Key topics**: Budget, Hiring, Q3\n\n"
            "## Contact Info\n- **email**: ann@acme.test (primary)\n\n"
            "## How You Met\nAt a conference\n\n"
            "## Recent Interactions (1)\n\n**1. [NOTE] Kickoff**\n   Date: 2026-03-02\n   Role: mention\n   > " +
                std::string(150, 'a') + "...\n\n\n"
            "## Links\n- Twitter: @annlee");

  // This value does not parse as JSON, so it must be shown as it stands instead of being dropped.
  db->execute("UPDATE person_summaries SET key_topics = 'budget talks'");
  EXPECT_TRUE(has(call_tool(*db, "get_person_context", {{"person_id", "p1"}}), "**Key topics**: budget talks\n"));
}

TEST(GetPersonContext, ListsOnlyReadableInteractionsTenOfFifteen) {
  MigratedDatabase db;
  add_person(*db, "p1", "Ann Lee");
  // Dates run from 1 to 20 February, so e19 is the newest and must be listed first.
  for (int i = 0; i < 20; ++i) {
    char date[32];
    std::snprintf(date, sizeof date, "2026-02-%02dT09:00:00", i + 1);
    add_interaction(*db, "p1", "event", "e" + std::to_string(i), date);
  }
  // Newer than every event, this note would head the list if shown. Were the cap of 15 applied
  // before the rights, it would use up a place and the heading would say 14.
  add_interaction(*db, "p1", "note", "n1", "2026-03-30");

  const auto reply = call_tool(*db, "get_person_context", {{"person_id", "p1"}}, mcp_rights({"person", "event"}));
  // Of 21 rows 20 are readable, 15 are counted and 10 listed. The events have no rows of their
  // own, hence "Untitled".
  EXPECT_TRUE(has(reply, "## Recent Interactions (15)\n\n**1. [EVENT] Untitled**\n   Date: 2026-02-20\n")) << reply;
  EXPECT_TRUE(has(reply, "**10. [EVENT]")) << reply;
  EXPECT_FALSE(has(reply, "**11. ")) << reply;
  EXPECT_FALSE(has(reply, "[NOTE]")) << reply;
  // Without the event right the reply reads as if nothing were recorded, so it does not reveal
  // that hidden interactions exist.
  EXPECT_TRUE(has(call_tool(*db, "get_person_context", {{"person_id", "p1"}}, mcp_rights({"person"})),
                  "## Interactions\n\nNo recorded interactions yet."));
}

}  // namespace
}  // namespace zoral::test
