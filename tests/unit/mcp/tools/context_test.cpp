// The context tool against a migrated store: permitted types, hits of several types with
// people consulted but never listed, graph items with deleted ones left out, and the excerpts
// of each type, also when their table is missing.
#include <gtest/gtest.h>

#include "kg/search_expansion.hpp"
#include "mcp/context_excerpts.hpp"
#include "services/index/fts.hpp"
#include "support/mcp_tools.hpp"
#include "support/search_store.hpp"

namespace zoral::test {
namespace {

using nlohmann::json;

// The cases meet different checks: a blank topic, a requested type the tool does not offer, rights
// that do not allow the tool at all, and a valid search with no hits. Each has its own answer, so
// a client can tell them apart.
TEST(GetContextTool, RefusesWithoutTopicOrTypes) {
  SearchStore store;
  EXPECT_EQ(call_tool(*store.db, "get_context", {{"topic", " "}}), "Please provide a topic.");
  EXPECT_EQ(call_tool(*store.db, "get_context", {{"topic", "x"}, {"include_types", {"task"}}}),
            "No content types available for this query.");
  EXPECT_EQ(call_tool(*store.db, "get_context", {{"topic", "x"}}, mcp_rights({"task", "person"})),
            "Permission denied: 'get_context' is not available to this connection.");
  EXPECT_EQ(call_tool(*store.db, "get_context", {{"topic", "zucchini"}}), "No relevant content found for 'zucchini'.");
}

// Only n1, p1 and d1 contain the topic word. n2 can be reached only through the graph entities it
// shares with n1, and t1 shares them too but is deleted.
TEST(GetContextTool, BriefsHitsAndGraphItemsOfLiveRows) {
  SearchStore store;
  auto& db = *store.db;
  store.note("n1", "<p>Greenhouse <b>heating</b> plan</p>", "2026-02-01", nullptr, "Greenhouse");
  store.note("n2", "Related words only", "2026-01-15", nullptr, "Vents");
  store.person("p1", "Greenhouse Gary");
  db.execute("INSERT INTO digests (id, headline, content, generated_at, status) VALUES"
             " ('d1', 'Weekly greenhouse', 'All warm.', '2026-02-03T07:00:00', 'delivered')");
  // The digest was inserted with plain SQL, so this call writes the index row that lets the search
  // find it.
  services::index::sync_digest_fts(db, "d1");
  db.execute("INSERT INTO tasks (id, text, is_deleted) VALUES ('t1', 'Old task', 1)");
  for (const char* item : {"note:n1", "note:n2", "task:t1"}) {
    // Each key is split at the colon, so "note:n1" becomes the type "note" and the id "n1". Each
    // item is then linked to both entities.
    const std::string key(item);
    for (const char* entity : {"e1", "e2"})
      db.execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
                 " VALUES (?, ?, ?, 'mentions')",
                 {key.substr(0, key.find(':')), key.substr(key.find(':') + 1), std::string(entity)});
  }

  const auto reply = call_tool(db, "get_context", {{"topic", "greenhouse"}});
  // The three items are n1, n2 and d1; the fourth consulted is the person p1. The deleted task is
  // in neither number. The check stops at "~" so that it does not depend on the token estimate.
  EXPECT_TRUE(has(reply, "# Context: greenhouse\n\n*3 items included (from 4 consulted) | ~")) << reply;
  // The range runs over the listed items, from n2, the oldest, to d1, the newest.
  EXPECT_TRUE(has(reply, "tokens | Date range: 2026-01-15 to 2026-02-03*")) << reply;
  EXPECT_TRUE(has(reply, "### Greenhouse\n*2026-02-01* | ID: `n1`\nGreenhouse **heating** plan\n")) << reply;
  EXPECT_TRUE(has(reply, "### Vents\n*2026-01-15* | ID: `n2`\n")) << reply;
  EXPECT_TRUE(has(reply, "## Digests (1)\n\n### Weekly greenhouse\n*2026-02-03* | ID: `d1`\nAll warm.\n")) << reply;
  EXPECT_FALSE(has(reply, "Old task")) << reply;
  EXPECT_FALSE(has(reply, "Gary")) << reply;

  // Limiting the types to notes takes the digest and the person out of both counts, leaving n1 and
  // the graph item n2.
  const auto notes_only = call_tool(db, "get_context", {{"topic", "greenhouse"}, {"include_types", {"note"}}});
  EXPECT_TRUE(has(notes_only, "*2 items included (from 2 consulted)")) << notes_only;

  // Without the graph tables only the hits are considered (the process's remembered answer
  // about the tables is primed first, as in the search tool's test).
  ASSERT_TRUE(kg::check_kg_tables(db));
  db.exec_script("DROP TABLE kg_content_entities; DROP TABLE kg_content_similarities;");
  const auto hits_only = call_tool(db, "get_context", {{"topic", "greenhouse"}});
  // Without the graph n2 is lost, so the hits n1, p1 and d1 are consulted and the person is again
  // not listed.
  EXPECT_TRUE(has(hits_only, "*2 items included (from 3 consulted)")) << hits_only;
  EXPECT_FALSE(has(hits_only, "Vents")) << hits_only;
}

// The rows are chosen so that each fallback is used at least once: missing titles, missing dates,
// empty fields and text that is too long.
TEST(ContextExcerpts, FollowEachTypesRules) {
  SearchStore store;
  auto& db = *store.db;
  // n1 has no date of its own, so its excerpt must take the day from created_at.
  db.execute("INSERT INTO notes (id, title, text, created_at) VALUES ('n1', NULL, '<p>Body</p>', '2026-01-02T10:00:00'),"
             " ('n2', 'Gone', 'x', NULL)");
  db.execute("UPDATE notes SET is_deleted = 1 WHERE id = 'n2'");
  db.execute("INSERT INTO reads (id, url, title, source_domain, summary, created_at) VALUES"
             " ('r1', 'https://a.example', 'Guide', 'a.example', 'Sum.', '2026-01-03 08:00:00')");
  db.execute("INSERT INTO finds (id, name, why_interesting, created_at) VALUES ('f1', '', 'Neat.', '2026-01-04')");
  // t1 has a due date, which is used as its date in place of the creation day. t2 has none and
  // falls back to created_at; its priority "none" and open state add nothing, so its text is
  // empty.
  db.execute("INSERT INTO tasks (id, text, description, priority, is_completed, due_date, created_at) VALUES"
             " ('t1', 'Water', 'Daily', 'high', 1, '2026-01-09', '2026-01-01 10:00:00'), ('t2', 'Weed', NULL, 'none', 0, NULL, '2026-01-06 10:00:00')");
  // The 300 letter description must be cut to 200, while the time and place before it stay whole.
  db.execute("INSERT INTO google_calendar_events (id, google_event_id, calendar_id, title, start_time, location, description)"
             " VALUES ('e1', 'g', 'c', NULL, '2026-01-05T09:00:00', 'Shed', ?)",
             {std::string(300, 'd')});

  struct ExcerptCase {
    const char* type;
    const char* id;
    mcp::Excerpt expected;
  };
  // An empty expected excerpt stands for a deleted note, an unknown id and a type with no excerpt
  // of its own. None of them may be an error.
  const ExcerptCase cases[] = {
      {"note", "n1", {"Untitled Note", "Body", "2026-01-02"}},
      {"note", "n2", {}},
      {"read", "r1", {"Guide (a.example)", "Sum.", "2026-01-03"}},
      {"find", "f1", {"Untitled Find", "Neat.", "2026-01-04"}},
      {"task", "t1", {"Water", "Daily. Priority: high. Status: Completed. Due: 2026-01-09", "2026-01-09"}},
      {"task", "t2", {"Weed", "", "2026-01-06"}},
      {"event", "e1", {"Event", "When: 2026-01-05T09:00:00. Location: Shed. " + std::string(200, 'd'), "2026-01-05"}},
      {"digest", "missing", {}},
      {"person", "p1", {}},
  };
  for (const auto& c : cases) {
    const auto excerpt = mcp::fetch_excerpt(db, c.type, c.id);
    EXPECT_EQ(excerpt.title, c.expected.title) << c.type << " " << c.id;
    EXPECT_EQ(excerpt.text, c.expected.text) << c.type << " " << c.id;
    EXPECT_EQ(excerpt.date, c.expected.date) << c.type << " " << c.id;
  }

  // A missing table gives an empty excerpt, not a failed call.
  db.exec_script("DROP TABLE digests; DROP TABLE google_calendar_events;");
  EXPECT_TRUE(mcp::fetch_excerpt(db, "digest", "d1").title.empty());
  EXPECT_TRUE(mcp::fetch_excerpt(db, "event", "e1").title.empty());
}

}  // namespace
}  // namespace zoral::test
