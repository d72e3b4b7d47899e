// Knowledge-graph expansion of search results on a migrated database: the hub rule and its
// cache, entity and similarity expansion, the table check's memory, and what the search page
// gains from both (thread badges, related and similar items).
#include "kg/search_expansion.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "services/index/fts.hpp"
#include "services/search/search.hpp"
#include "support/migrated_db.hpp"
#include "support/temp_dir.hpp"

namespace zoral::kg {
namespace {

// Checks how search results are widened through shared entities and stored similarities, and what
// the search page makes of it. Tests write links, notes and similarity rows straight into the
// graph tables, then compare the items that come back. Both expansions start from the top results'
// keys, leave out keys already on the page and drop targets without a title, so a test decides
// which targets can appear by giving them a note row or not. The hub cache and the table check
// keep answers between calls, so their tests reuse one object on purpose.
class ExpansionTest : public ::testing::Test {
 protected:
  // Entities are named by id alone and no entity row is written; the expansion works from shared
  // ids in the link table.
  void link(const std::string& type, const std::string& id, const std::string& entity) {
    db->execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
                " VALUES (?, ?, ?, 'mentions')",
                {type, id, entity});
  }
  void note(const std::string& id, const std::string& title, const std::string& text = "x") {
    db->execute("INSERT INTO notes (id, title, text, date, timestamp) VALUES (?, ?, ?, '2026-01-05', '2026-01-05T09:00:00Z')",
                {id, title, text});
    // The search page finds notes through the full-text index, which is filled from the row, so
    // this has to follow the insert.
    services::index::sync_note_fts(*db, id);
  }
  void similar(const std::string& source, const std::string& target, double similarity) {
    // The row runs one way only, from source to target, and expansion follows it from the source.
    db->execute("INSERT INTO kg_content_similarities (source_type, source_id, target_type, target_id, similarity)"
                " VALUES ('note', ?, 'note', ?, ?)",
                {source, target, similarity});
  }
  // `items` items linked to a spread entity each, and `hub_links` of them to entity "e".
  void graph(int items, int hub_links) {
    // Each item's own link is what makes it count in the total. For example, 40 items with 15 hub
    // links give 55 rows but still 40 items, so the share is 15 of 40.
    for (int i = 0; i < items; ++i) {
      link("note", "n" + std::to_string(i), "own-" + std::to_string(i));
      if (i < hub_links) link("note", "n" + std::to_string(i), "e");
    }
  }
  std::vector<std::string> ids(const auto& items) {
    std::vector<std::string> result;
    for (const auto& item : items) result.push_back(item.id);
    return result;
  }

  test::MigratedDatabase db;
};

TEST_F(ExpansionTest, HubsNeedMoreThanTheShareAndTheAbsoluteLeast) {
  // Two bounds must both be met. Of 100 items, 30 links are exactly 30 percent and not enough,
  // while 31 are. Of 40 items, 14 links are 35 percent but below the least of 15. Ten of ten fails
  // on that least as well, and an empty table has no hubs.
  const struct {
    int items, links;
    bool hub;
  } cases[] = {{100, 31, true}, {100, 30, false}, {40, 15, true}, {40, 14, false}, {10, 10, false}, {0, 0, false}};
  for (const auto& c : cases) {
    // Links add up from case to case unless they are cleared first.
    db->exec_script("DELETE FROM kg_content_entities");
    graph(c.items, c.links);
    EXPECT_EQ(compute_hub_entity_ids(*db).contains("e"), c.hub) << c.items << " items, " << c.links << " links";
  }
}

TEST_F(ExpansionTest, HubCacheFollowsNewLinksItsAgeAndItsDatabase) {
  // Fifteen links is exactly the least, so taking away a single one ends the hub as soon as the
  // answer is computed afresh.
  graph(40, 15);
  HubEntityCache cache(std::chrono::seconds(60));
  // Later times are passed in as offsets from this one, so the age limit is tested without
  // sleeping.
  const auto start = HubEntityCache::Clock::now();
  EXPECT_TRUE(cache.get(*db, start).contains("e"));
  // Removing an early link leaves the newest link where it was: the cached answer stands ...
  db->exec_script("DELETE FROM kg_content_entities WHERE entity_id = 'e' AND content_id = 'n0'");
  EXPECT_TRUE(cache.get(*db, start + std::chrono::seconds(1)).contains("e"));
  // ... until it is older than its age limit.
  EXPECT_FALSE(cache.get(*db, start + std::chrono::seconds(61)).contains("e"));
  // A new link is seen at once.
  link("note", "n0", "e");
  // The answer was refreshed one second earlier, so its age can't explain the change: the newer
  // link does, bringing the count back to 15.
  EXPECT_TRUE(cache.get(*db, start + std::chrono::seconds(62)).contains("e"));

  test::MigratedDatabase other;
  // Same cache and same instant, but another database: the remembered hubs must not be handed to
  // it.
  EXPECT_TRUE(cache.get(*other, start + std::chrono::seconds(62)).empty());
  // Nor may the other database's empty answer stick when the first one is asked again.
  EXPECT_TRUE(cache.get(*db, start + std::chrono::seconds(63)).contains("e"));
}

TEST_F(ExpansionTest, EntityExpansionListsTitledItemsSharingEnoughEntities) {
  note("top", "Top");
  note("two", "<b>Shares</b> two");
  note("one", "Shares one");
  note("page", "On the page");
  db->execute("INSERT INTO digests (id, headline, content, status) VALUES ('d1', 'Digest headline', 'c', 'delivered')");
  for (const char* entity : {"a", "b", "c"}) link("note", "top", entity);
  for (const char* entity : {"a", "b"}) {
    link("note", "two", entity);
    link("note", "page", entity);
    // These two kinds share enough entities but have no title to show, so they must not appear in
    // the result.
    link("person", "p1", entity);
    link("person_note", "p1", entity);
    link("digest", "d1", entity);
  }
  // One shared entity stays under the minimum of two asked for below.
  link("note", "one", "a");
  // The starting item and one that shares enough are both on the page already, so neither may come
  // back as an addition.
  const std::set<ContentKey> existing = {{"note", "top"}, {"note", "page"}};
  const auto items = expand_via_entities(*db, {{"note", "top"}}, existing, 10, 2, true);
  ASSERT_EQ(items.size(), 2U);
  // Both items share two entities, so the test looks them up by id and doesn't fix an order
  // between equals.
  std::map<std::string, EntityItem> by_id;
  for (const auto& item : items) by_id[item.id] = item;
  EXPECT_EQ(by_id["two"].title, "Shares two");
  EXPECT_EQ(by_id["two"].type, "NOTE");
  EXPECT_EQ(by_id["two"].shared_count, 2);
  EXPECT_EQ(by_id["d1"].title, "Digest headline");
  EXPECT_EQ(by_id["d1"].type, "DIGEST");
  EXPECT_TRUE(expand_via_entities(*db, {}, existing).empty());
  // An item without links has nothing to share, which gives an empty result just as an empty list
  // of keys does.
  EXPECT_TRUE(expand_via_entities(*db, {{"note", "nobody"}}, existing).empty());
}

TEST_F(ExpansionTest, EntityExpansionLeavesHubsOut) {
  graph(40, 15);  // "e" is a hub
  link("note", "n0", "small");
  link("note", "n1", "small");
  // Only these two get a note row. The other items on the hub have no title and can't be listed,
  // which keeps the counts below small.
  note("n1", "First");
  note("n2", "Second");
  // n1 shares the hub and "small" with n0; n2 shares only the hub.
  EXPECT_EQ(ids(expand_via_entities(*db, {{"note", "n0"}}, {{"note", "n0"}}, 10, 1, true)),
            std::vector<std::string>{"n1"});
  // With hubs let in, one shared entity is enough for n2 as well.
  EXPECT_EQ(expand_via_entities(*db, {{"note", "n0"}}, {{"note", "n0"}}, 10, 1, false).size(), 2U);
}

TEST_F(ExpansionTest, SimilarityExpansionAtTheThresholdBestFirstOncePerTarget) {
  for (const char* id : {"t1", "t2", "s1", "s2", "s3", "low"}) note(id, std::string("Title ") + id);
  // The threshold itself is included: 0.35 passes and 0.34 on the next line does not.
  similar("t1", "s1", 0.35);
  similar("t1", "low", 0.34);
  similar("t1", "t2", 0.9);       // an existing key
  similar("t1", "ghost", 0.8);    // no such note: no title
  similar("t2", "s1", 0.7);       // met already from t1: keeps 0.35
  similar("t2", "s2", 0.5);
  similar("t2", "s3", 0.6);
  const std::set<ContentKey> existing = {{"note", "t1"}, {"note", "t2"}};
  const auto items = expand_via_similarity(*db, {{"note", "t1"}, {"note", "t2"}}, existing);
  // Sorted over all starting keys together: 0.6, 0.5, then 0.35 for s1, which keeps the value from
  // the first key that met it, although t2 offers 0.7.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"s3", "s2", "s1"}));
  EXPECT_DOUBLE_EQ(items.back().similarity, 0.35);
  EXPECT_EQ(items.front().type, "NOTE");
  // Asked from t2 alone, s1 counts with its 0.7 and takes the single place.
  EXPECT_EQ(ids(expand_via_similarity(*db, {{"note", "t2"}}, existing, 1)), std::vector<std::string>{"s1"});
}

// Reading more rows than the limit leaves room for targets that turn out to have no title.
TEST_F(ExpansionTest, SimilarityReadsAtMostTwiceTheLimitPerTopKey) {
  for (int i = 0; i < 12; ++i) {
    const std::string id = "s" + std::to_string(i);
    note(id, "Title " + id);
    // Falls from 0.90 for s0 to 0.79 for s11, so the order of ids is the order of closeness.
    similar("top", id, 0.9 - i * 0.01);
  }
  // Two of the best ten have no row, so only eight of the ten rows read become items.
  db->exec_script("DELETE FROM notes WHERE id IN ('s0', 's1')");
  const auto items = expand_via_similarity(*db, {{"note", "top"}}, {}, 5);
  // A limit of 5 reads the ten rows s0 to s9. Reading just five would have met s0 to s4 and left
  // only three titled items.
  EXPECT_EQ(ids(items), (std::vector<std::string>{"s2", "s3", "s4", "s5", "s6"}));
}

TEST_F(ExpansionTest, GraphTitlesLoseMarkupAndGiveDigestsNone) {
  note("n1", "<b>Kept</b> title");
  db->execute("INSERT INTO digests (id, headline, content) VALUES ('d1', 'Headline', 'x')");
  // The two lookups part only on digests, where search shows the headline and the graph shows
  // nothing. The last case uses the id of an existing note under another type: the type decides
  // where to look, so there is no title.
  const struct {
    const char* type;
    const char* id;
    std::optional<std::string> search, graph;
  } cases[] = {{"note", "n1", "Kept title", "Kept title"},
               {"digest", "d1", "Headline", std::nullopt},
               {"note", "missing", std::nullopt, std::nullopt},
               {"person_note", "n1", std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.id);
    EXPECT_EQ(get_title(*db, c.type, c.id), c.search);
    EXPECT_EQ(get_graph_title(*db, c.type, c.id), c.graph);
  }
}

// The check remembers a completed answer for its lifetime, so tables created later are noticed
// only by a new check object.
TEST(KgTablesCheck, AFalseAnswerStaysAfterTheTablesAppear) {
  test::TempDir dir;
  auto connection = database::open_connection(dir / "bare.db");
  KgTablesCheck check;
  EXPECT_FALSE(check(*connection));
  connection->exec_script(
      "CREATE TABLE kg_content_entities (content_type, content_id, entity_id);"
      "CREATE TABLE kg_content_similarities (source_type, source_id, target_type, target_id, similarity);");
  EXPECT_FALSE(check(*connection));
  KgTablesCheck fresh;
  EXPECT_TRUE(fresh(*connection));
}

TEST(KgTablesCheck, ABusyDatabaseAnswersFalseForThatCallAlone) {
  test::TempDir dir;
  database::Connection holder(dir / "busy.db");
  holder.exec_script(
      "CREATE TABLE kg_content_entities (content_type, content_id, entity_id);"
      "CREATE TABLE kg_content_similarities (source_type, source_id, target_type, target_id, similarity);");
  // Without a busy wait the locked read fails at once, so the test needs no timeout to run out.
  database::Connection reader(dir / "busy.db");  // no busy wait
  KgTablesCheck check;
  // The exclusive lock makes the look-up itself fail, which is different from finding that the
  // tables are absent.
  holder.exec_script("BEGIN EXCLUSIVE");
  EXPECT_FALSE(check(reader));
  holder.exec_script("COMMIT");
  // The same object now answers true: an error gives false for the one call but is not remembered.
  EXPECT_TRUE(check(reader));
}

TEST_F(ExpansionTest, SearchPageGainsThreadBadgesAndGraphNeighbours) {
  // The only note with the search word, so everything else in the response has to come from the
  // graph.
  note("hit", "Budget plan", "budget");
  note("related", "Related item");
  note("similar", "Similar item");
  for (const char* entity : {"a", "b"}) {
    link("note", "hit", entity);
    link("note", "related", entity);
  }
  // Also the closest live neighbour, yet it is expected under related content only, so an item
  // isn't offered twice.
  similar("hit", "related", 0.9);
  similar("hit", "similar", 0.8);
  // Soft-deleted items are never offered, however close.
  note("gone", "Deleted item");
  for (const char* entity : {"a", "b"}) link("note", "gone", entity);
  note("gone-similar", "Deleted item");
  // Closer than both live neighbours, so it would come first if deletion weren't taken into
  // account.
  similar("hit", "gone-similar", 0.95);
  db->execute("UPDATE notes SET is_deleted = 1 WHERE id IN ('gone', 'gone-similar')");
  // The hit is in both threads, but only the active one becomes a badge.
  db->exec_script(
      "INSERT INTO kg_threads (id, name, status) VALUES ('t1', 'Budgeting', 'active'), ('t2', 'Old', 'archived');"
      "INSERT INTO kg_thread_content (thread_id, content_type, content_id) VALUES"
      " ('t1', 'note', 'hit'), ('t2', 'note', 'hit');");
  models::search::SearchQuery query;
  query.query = "budget";
  const auto response = services::search::search_with_graph(*db, query);
  ASSERT_EQ(response.results.size(), 1U);
  EXPECT_EQ(response.results[0].thread_names, std::vector<std::string>{"Budgeting"});
  ASSERT_EQ(response.related_content.size(), 1U);
  // The page gives the type in lower case, whereas the expansion's own items carry it in capitals.
  EXPECT_EQ(response.related_content[0].type, "note");
  EXPECT_EQ(response.related_content[0].id, "related");
  EXPECT_EQ(response.related_content[0].shared_count, 2);
  ASSERT_EQ(response.similar_content.size(), 1U);
  EXPECT_EQ(response.similar_content[0].id, "similar");
  EXPECT_EQ(response.to_json()["similar_content"][0]["provenance"], "similarity");
}

// The graph expansion's table check is process-wide and keeps its first answer, so only the
// badges are tried on a database without graph tables here.
TEST(SearchPage, WithoutThreadTablesTheHitsHaveNoBadges) {
  test::TempDir dir;
  auto connection = database::open_connection(dir / "bare.db");
  models::search::SearchResponse response;
  response.results.push_back(
      models::search::SearchResultItem::make(models::search::SearchEntityType::note, "n1", "T", "p"));
  // Missing thread tables must leave the hits as they are and not raise an error, so search works
  // without a graph.
  services::search::add_thread_badges(*connection, response.results);
  EXPECT_TRUE(response.results[0].thread_names.empty());
}

}  // namespace
}  // namespace zoral::kg
