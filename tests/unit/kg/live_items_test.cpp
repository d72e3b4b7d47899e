// A deleted item stays out of every reader of the graph's links: search expansion, related
// content, thread members, entity detail and entity context. One item of each soft-deleted
// type and one live note share an entity, a thread and a similarity with a top note.
#include "kg/live_items.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "kg/search_expansion.hpp"
#include "kg/views.hpp"
#include "services/graph/entity_context.hpp"
#include "services/search/related.hpp"
#include "support/kg_fixtures.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using Ids = std::set<std::string>;

// One soft-deleted item under both of its names: type is the content_type used in the graph
// tables, table is where the item itself is stored. The two can differ, as with person_note and
// people, so linking uses the first and deleting the second.
struct Deleted {
  const char* type;
  const char* id;
  const char* table;
};
constexpr Deleted kDeleted[] = {
    {"note", "n", "notes"}, {"read", "r", "reads"}, {"find", "f", "finds"}, {"task", "t", "tasks"},
    {"person_note", "p", "people"}};

// Gives one item all three links by which a reader can reach it: the shared entity, the shared
// thread and a similarity that runs from the top note to the item. The similarity is written in
// that direction only.
void link_to_top(database::Connection& db, const std::string& type, const std::string& id) {
  db.execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship, content_date)"
             " VALUES (?, ?, 'e', 'mentions', '2026-01-05')",
             {type, id});
  db.execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id, relevance_score, content_date)"
             " VALUES ('th', ?, ?, 0.9, '2026-01-05')",
             {type, id});
  db.execute("INSERT INTO kg_content_similarities (source_type, source_id, target_type, target_id, similarity)"
             " VALUES ('note', 'top', ?, ?, 0.9)",
             {type, id});
}

// A set drops order and duplicates, so the checks are about membership alone. The type is dropped
// too, which works because the test gives every item a different id.
Ids ids_of(const auto& items) {
  Ids ids;
  for (const auto& item : items) ids.insert(item.id);
  return ids;
}

Ids content_ids(const nlohmann::ordered_json& items) {
  Ids ids;
  for (const auto& item : items) ids.insert(item["content_id"].get<std::string>());
  return ids;
}

TEST(LiveItems, NoReaderOfTheGraphShowsADeletedItem) {
  test::MigratedDatabase db;
  test::KgFixtures fixtures(*db);
  fixtures.note("top");
  fixtures.note("live");
  fixtures.note("n");
  fixtures.read("r");
  fixtures.find("f");
  fixtures.task("t");
  fixtures.person("p", "Pat Doe");
  // The top note gets its entity link here and no thread row, so it serves purely as the starting
  // point of the expansions. The titles set here are what the title lookups at the end read.
  db->exec_script(
      "UPDATE notes SET title = 'Note ' || id; UPDATE reads SET title = 'A read';"
      " INSERT INTO kg_entities (id, name, normalised_name, entity_type) VALUES ('e', 'Acme', 'acme', 'organization');"
      " INSERT INTO kg_threads (id, name) VALUES ('th', 'Acme work');"
      " INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
      " VALUES ('note', 'top', 'e', 'mentions');");
  // The live note goes through the same helper as the deleted items, so a reader that returns it
  // has shown that it follows this kind of link.
  link_to_top(*db, "note", "live");
  for (const auto& item : kDeleted) {
    link_to_top(*db, item.type, item.id);
    // Each item is linked first and deleted afterwards, so its links were complete before the flag
    // was set. A table name cannot be a bound parameter, hence the concatenation; the id is bound.
    db->execute(std::string("UPDATE ") + item.table + " SET is_deleted = 1, deleted_at = datetime('now') WHERE id = ?",
                {item.id});
  }

  const std::vector<ContentKey> top = {{"note", "top"}};
  const struct {
    const char* reader;
    // Deferred until the loop calls it, so a failure or exception is reported under that reader's
    // trace.
    std::function<Ids()> shown;
  } readers[] = {
      {"entity expansion", [&] { return ids_of(expand_via_entities(*db, top, {top[0]}, 10, 1, false)); }},
      {"similarity expansion", [&] { return ids_of(expand_via_similarity(*db, top, {top[0]}, 10, 0.0)); }},
      {"related content",
       [&] {
         Ids ids;
         for (const auto& result : services::search::retrieve_related_content(*db, std::nullopt, "note", "top", 10,
                                                                                "sidebar"))
           ids.insert(result.content_id);
         return ids;
       }},
      {"thread members", [&] { return content_ids(get_thread_detail(*db, "th")->at("content")); }},
      {"entity detail", [&] { return content_ids(get_entity_detail(*db, "e")->at("content")); }},
      {"entity context",
       [&] { return content_ids(services::graph::get_entity_context(*db, "e")->at("content_items")); }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.reader);
    const Ids shown = reader.shown();
    // Without this check a reader that returned nothing at all would pass.
    EXPECT_TRUE(shown.contains("live"));
    for (const auto& item : kDeleted) EXPECT_FALSE(shown.contains(item.id)) << item.type;
  }
  for (const auto& item : kDeleted) {
    SCOPED_TRACE(item.type);
    // These lookups go straight to an item by type and id without following a link, so they have
    // to leave out deleted items themselves.
    EXPECT_EQ(get_title(*db, item.type, item.id), std::nullopt);
    EXPECT_EQ(get_graph_title(*db, item.type, item.id), std::nullopt);
  }
  // Shows that a title is found for a live item, so the empty results above come from the
  // deletion.
  EXPECT_EQ(get_title(*db, "note", "live"), "Note live");
}

}  // namespace
}  // namespace zoral::kg
