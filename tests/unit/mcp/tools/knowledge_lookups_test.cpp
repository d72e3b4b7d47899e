// The knowledge lookups against a migrated database: entity match stages and the ambiguity
// rule, numbered lines with gaps, the contact line's rights, the missing description column and
// graph, and the related-content sections with their limits and skipped items.
#include <gtest/gtest.h>

#include "support/mcp_tools.hpp"
#include "support/migrated_db.hpp"

namespace zoral::test {
namespace {

// The fixed first and last seen times are the source of the dates 2026-01-02 and 2026-03-04 in the
// expected replies. The name is bound twice, once as given and once for the lower-case form used
// as the normalised name.
void add_entity(database::Connection& db, const std::string& id, const std::string& name, int mentions,
                const std::string& type = "topic") {
  db.execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count, first_seen_at, last_seen_at)"
             " VALUES (?, ?, lower(?), ?, ?, '2026-01-02T10:00:00', '2026-03-04T11:00:00')",
             {id, name, name, type, mentions});
}

// An empty date is turned into NULL by NULLIF, so callers can pass "" to make an undated item.
void link(database::Connection& db, const std::string& type, const std::string& id, const std::string& entity,
          const std::string& date) {
  db.execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship, content_date)"
             " VALUES (?, ?, ?, 'mentions', NULLIF(?, ''))",
             {type, id, entity, date});
}

void add_note(database::Connection& db, const std::string& id, const std::string& title, bool deleted = false) {
  db.execute("INSERT INTO notes (id, title, text, is_deleted) VALUES (?, ?, 'x', ?)", {id, title, deleted ? 1 : 0});
}

// "learning" is only part of an entity name, and "ALLOTMENT" is in no name at all but in an alias
// of Gardening. Each lookup can therefore succeed only at its own stage, and both ignore case.
TEST(GetEntityContext, MatchesByNameThenContainmentThenAlias) {
  MigratedDatabase db;
  add_entity(*db, "e1", "Machine Learning", 9);
  add_entity(*db, "e2", "Gardening", 5);
  db->execute("INSERT INTO kg_entity_aliases (entity_id, alias, alias_type) VALUES ('e2', 'Allotment Work', 'name')");

  const auto contained = call_tool(*db, "get_entity_context", {{"name", " learning "}});
  EXPECT_TRUE(has(contained, "## Entity: \"Machine Learning\" (topic)\n"
                             "- **Mentions**: 9 | **First seen**: 2026-01-02 | **Last seen**: 2026-03-04")) << contained;
  const auto by_alias = call_tool(*db, "get_entity_context", {{"name", "ALLOTMENT"}});
  EXPECT_TRUE(has(by_alias, "## Entity: \"Gardening\"")) << by_alias;
  EXPECT_TRUE(has(by_alias, "- **Also known as**: Allotment Work")) << by_alias;
  // The migrated table has no description column, so the line must be missing without the query
  // failing.
  EXPECT_FALSE(has(call_tool(*db, "get_entity_context", {{"name", "Gardening"}}), "**Description**"));
  // Gardening exists as a topic. Asking for a person of that name must find nothing rather than
  // fall back to the other type.
  EXPECT_TRUE(has(call_tool(*db, "get_entity_context", {{"name", "gardening"}, {"entity_type", "person"}}),
                  "No entity found matching 'gardening'.\n\nTry:"));
  EXPECT_EQ(call_tool(*db, "get_entity_context", {{"name", "  "}}), "Please provide an entity name to look up.");
}

// Both names contain "sam" and neither equals it, so the mention counts decide. Ten against four,
// 2.5 times as many, still asks the caller to choose; twelve against four, three times as many,
// picks the leader.
TEST(GetEntityContext, ListsCloseMatchesAndPicksAClearLeader) {
  struct Case {
    int first, second;
    bool ambiguous;
  };
  for (const auto& c : {Case{10, 4, true}, Case{12, 4, false}}) {
    // A new database for each case lets the same ids be inserted again with other counts.
    MigratedDatabase db;
    add_entity(*db, "a", "Sam Smith", c.first, "person");
    add_entity(*db, "b", "Sam Jones", c.second, "person");
    const auto reply = call_tool(*db, "get_entity_context", {{"name", "sam"}});
    if (c.ambiguous) {
      EXPECT_EQ(reply,
                "## Multiple matches for 'sam'\n\nPlease specify which entity you mean:\n\n"
                "- **Sam Smith** (person) — 10 mentions — ID: `a`\n"
                "- **Sam Jones** (person) — 4 mentions — ID: `b`\n\n"
                "Tip: Use `entity_type` to filter, or use the full name.");
    } else {
      EXPECT_TRUE(reply.starts_with("## Entity: \"Sam Smith\" (person)")) << reply;
    }
  }
}

// Five items are linked to Figma, but n3 is deleted and the connection may not read the task. The
// heading still counts five, and the lines keep their places in the full list, so the numbers run
// 1, 2, 5.
TEST(GetEntityContext, NumbersRecentContentAndKeepsGapsOfUntitledItems) {
  MigratedDatabase db;
  add_entity(*db, "e1", "Figma", 30, "tool");
  add_entity(*db, "e2", "Design", 8);
  add_entity(*db, "e3", "Retired", 50);
  // Retired has the higher evidence count, nine against four, so only its inactive flag can keep
  // it out of the concepts.
  db->execute("UPDATE kg_entities SET is_active = 0 WHERE id = 'e3'");
  add_note(*db, "n1", "Newest");
  add_note(*db, "n2", "Second");
  add_note(*db, "n3", "Gone", true);
  add_note(*db, "n4", "Undated");
  db->execute("INSERT INTO tasks (id, text) VALUES ('t1', 'Hidden task')");
  link(*db, "note", "n1", "e1", "2026-03-05T09:00:00");
  link(*db, "note", "n2", "e1", "2026-03-04");
  link(*db, "note", "n3", "e1", "2026-03-03");
  // Without a date this item sorts after all dated ones, even the task from January, and its line
  // shows no brackets for a date.
  link(*db, "note", "n4", "e1", "");
  link(*db, "task", "t1", "e1", "2026-01-01");
  // The row for Design is stored with Figma as its target, so the lookup has to read relationships
  // in both directions.
  db->execute("INSERT INTO kg_entity_relationships (source_entity_id, target_entity_id, relationship_type, evidence_count)"
              " VALUES ('e2', 'e1', 'co_occurs', 4), ('e1', 'e3', 'co_occurs', 9)");
  db->execute("INSERT INTO kg_threads (id, name, status) VALUES ('t1', 'Redesign', 'active'), ('t2', 'Old site', 'archived')");
  // The higher weight puts "Old site" first, although its thread is archived. The reply names the
  // status only for that one, not for the active thread.
  db->execute("INSERT INTO kg_thread_entities (thread_id, entity_id, weight) VALUES ('t1', 'e1', 0.2), ('t2', 'e1', 0.9)");

  const auto reply = call_tool(*db, "get_entity_context", {{"name", "figma"}}, mcp_rights({"note"}));
  EXPECT_EQ(reply,
            "## Entity: \"Figma\" (tool)\n"
            "- **Mentions**: 30 | **First seen**: 2026-01-02 | **Last seen**: 2026-03-04\n"
            "- **Threads**: \"Old site\" (archived), \"Redesign\"\n\n"
            "### Recent content (5 items)\n\n"
            "1. [NOTE] \"Newest\" (2026-03-05) — ID: `n1`\n"
            "2. [NOTE] \"Second\" (2026-03-04) — ID: `n2`\n"
            "5. [NOTE] \"Undated\" — ID: `n4`\n\n"
            "### Co-occurring concepts\n\n"
            "- Design (topic, 4 co-occurrences)\n\n"
            "---\n"
            "Use `get_note`/`get_read`/`get_find` with an ID for full content. Use `get_related_content` with a "
            "content type and ID for deeper exploration.");
}

// The contact line needs three things together: the link from the entity to a person, a person who
// is not deleted, and the right to see people. The calls below take away one of the last two at a
// time.
TEST(GetEntityContext, ShowsTheContactOnlyWithThePeopleRightAndTheDescriptionWhenStored) {
  MigratedDatabase db;
  add_entity(*db, "e1", "Ann Lee", 3, "person");
  db->execute("INSERT INTO people (id, name, role, company) VALUES ('p1', 'Ann Lee', 'CTO', 'Acme')");
  db->execute("UPDATE kg_entities SET zoral_person_id = 'p1' WHERE id = 'e1'");
  EXPECT_TRUE(has(call_tool(*db, "get_entity_context", {{"name", "ann lee"}}), "- **Zoral contact**: Ann Lee (CTO at Acme)"));
  EXPECT_FALSE(has(call_tool(*db, "get_entity_context", {{"name", "ann lee"}}, mcp_rights({"note"})), "Zoral contact"));
  db->execute("UPDATE people SET is_deleted = 1");
  EXPECT_FALSE(has(call_tool(*db, "get_entity_context", {{"name", "ann lee"}}), "Zoral contact"));

  // The column is added to a database already in use, so the same lookup must notice it and start
  // showing the description.
  db->exec_script("ALTER TABLE kg_entities ADD COLUMN description TEXT; UPDATE kg_entities SET description = 'Our CTO.'");
  EXPECT_TRUE(has(call_tool(*db, "get_entity_context", {{"name", "ann lee"}}), "- **Description**: Our CTO.\n"));
}

// The note exists, so for the second tool the answer can only come from the missing table and not
// from an unknown id.
TEST(KnowledgeLookups, SayTheGraphIsNotAvailableWithoutTheEntityTable) {
  MigratedDatabase db;
  add_note(*db, "n1", "Plan");
  db->exec_script("DROP TABLE kg_entities");
  const std::string expected =
      "Knowledge Graph is not available yet. The graph activates automatically once you have enough content.";
  EXPECT_EQ(call_tool(*db, "get_entity_context", {{"name", "x"}}), expected);
  EXPECT_EQ(call_tool(*db, "get_related_content", {{"content_type", "note"}, {"content_id", "n1"}}), expected);
}

TEST(GetRelatedContent, AnswersUnknownUnreadableAndUnprocessedItems) {
  MigratedDatabase db;
  add_note(*db, "n1", "Plan");
  db->execute("INSERT INTO tasks (id, text) VALUES ('t1', 'Call')");
  // The task exists, but the connection may not read tasks. It gets the same answer as for an
  // unknown id, so the reply does not reveal that the task is there.
  EXPECT_EQ(call_tool(*db, "get_related_content", {{"content_type", "task"}, {"content_id", "t1"}}, mcp_rights({"note"})),
            "No task found with ID 't1'.");
  EXPECT_EQ(call_tool(*db, "get_related_content", {{"content_type", "note"}, {"content_id", "nope"}}),
            "No note found with ID 'nope'.");
  EXPECT_EQ(call_tool(*db, "get_related_content", {{"content_type", "note"}}),
            "Please provide both content_type and content_id.");
  // A known item without graph rows is not an error: the heading and the closing hint are still
  // shown around the explanation.
  EXPECT_EQ(call_tool(*db, "get_related_content", {{"content_type", "note"}, {"content_id", "n1"}}),
            "## Related content for [NOTE] \"Plan\"\n\n"
            "No related content found yet. This item may not have been processed by the Knowledge Graph yet.\n\n"
            "---\n"
            "Use `get_note`/`get_read`/`get_find` with an ID for full content. Use `get_entity_context` to explore a "
            "specific concept.");
}

// An item listed in one section is not repeated in a later one. n2 shares Budget with n1 but is
// already under the similar items, and n3 is in the thread but already under the shared concepts,
// which leaves n4 for the last section.
TEST(GetRelatedContent, ShowsEachSectionWithoutRepeatsOrDeletedItems) {
  MigratedDatabase db;
  for (const char* id : {"n1", "n2", "n3", "n4", "n5"}) add_note(*db, id, std::string("Note ") + id);
  add_note(*db, "n6", "Deleted", true);
  add_entity(*db, "e1", "Budget", 7);
  add_entity(*db, "e2", "Q3", 2);
  // The deleted n6 is linked here and again by similarity below, so both sections have to leave it
  // out.
  for (const char* id : {"n1", "n2", "n3", "n6"}) link(*db, "note", id, "e1", "");
  link(*db, "note", "n1", "e2", "");
  link(*db, "note", "n3", "e2", "");
  // 0.876 is shown rounded to two decimals, as 0.88.
  db->execute("INSERT INTO kg_content_similarities (source_type, source_id, target_type, target_id, similarity) VALUES"
              " ('note', 'n1', 'note', 'n2', 0.876), ('note', 'n1', 'note', 'n6', 0.8)");
  db->execute("INSERT INTO kg_threads (id, name, status) VALUES ('t1', 'Planning', 'active')");
  // n1 is itself in the thread and must not be listed as related to itself. n5 has no links at all
  // and so appears nowhere.
  db->execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id, relevance_score) VALUES"
              " ('t1', 'note', 'n1', 1), ('t1', 'note', 'n3', 0.9), ('t1', 'note', 'n4', 0.5)");

  EXPECT_EQ(call_tool(*db, "get_related_content", {{"content_type", "note"}, {"content_id", "n1"}}),
            "## Related content for [NOTE] \"Note n1\"\n\n"
            "### Context\n\n"
            "- **Threads**: \"Planning\"\n"
            "- **Entities**: Budget (topic), Q3 (topic)\n\n"
            "### Most similar (by content)\n\n"
            "1. [NOTE] \"Note n2\" — similarity: 0.88 — ID: `n2`\n\n"
            "### Shared concepts\n\n"
            "1. [NOTE] \"Note n3\" — 2 shared concepts — ID: `n3`\n\n"
            "### Same threads\n\n"
            "1. [NOTE] \"Note n4\" — thread: \"Planning\" — ID: `n4`\n\n"
            "---\n"
            "Use `get_note`/`get_read`/`get_find` with an ID for full content. Use `get_entity_context` to explore a "
            "specific concept.");
}

// There are 40 targets, more than the largest limit allowed, so a count of 30 shows the bound at
// work and not a shortage of items.
TEST(GetRelatedContent, BoundsTheLimitToOneThroughThirty) {
  MigratedDatabase db;
  add_note(*db, "src", "Source");
  for (int i = 0; i < 40; ++i) {
    const std::string id = "t" + std::to_string(i);
    add_note(*db, id, "Target " + std::to_string(i));
    // The similarities rise in steps of 0.01 from 0.5 to 0.89, so no two targets tie.
    db->execute("INSERT INTO kg_content_similarities (source_type, source_id, target_type, target_id, similarity)"
                " VALUES ('note', 'src', 'note', ?, ?)",
                {id, 0.5 + i / 100.0});
  }
  // Counts the listed items by their common title prefix. The heading names "Source" instead of
  // "Target", so it is not counted.
  const auto lines_in = [&](const nlohmann::json& limit) {
    const auto reply = call_tool(*db, "get_related_content", {{"content_type", "note"}, {"content_id", "src"}, {"limit", limit}});
    std::size_t items = 0;
    for (auto at = reply.find("[NOTE] \"Target"); at != std::string::npos; at = reply.find("[NOTE] \"Target", at + 1)) ++items;
    return items;
  };
  EXPECT_EQ(lines_in(50), 30u);
  // Zero and negative limits are raised to one, so the caller gets the single best item rather
  // than an empty list or an error.
  EXPECT_EQ(lines_in(0), 1u);
  EXPECT_EQ(lines_in(-5), 1u);
}

}  // namespace
}  // namespace zoral::test
