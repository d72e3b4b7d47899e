// Related-content retrieval and the side panel on small fixtures: each signal's contribution,
// demotion, thresholds, the three kinds of query text, dropped items and the content look-ups.
#include "services/search/related.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "fakes/fake_cloud_text.hpp"
#include "services/index/fts.hpp"
#include "services/search/vectors.hpp"
#include "services/settings/ai_settings.hpp"
#include "support/cloud_client.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::search {
namespace {

// Every test gets its own migrated database, and the helpers write rows straight into the tables,
// so a signal contributes nothing until a test has added the rows it reads. Helpers may run in any
// order before the retrieval, except where the joining order is itself the case: a link, vector or
// thread row may come before its note, or have no note at all.
class RelatedTest : public ::testing::Test {
 protected:
  // Every note gets the same date and timestamp, so no expected order below can come from time.
  void note(const std::string& id, const std::string& title, const std::string& text, bool deleted = false) {
    db->execute("INSERT INTO notes (id, title, text, date, timestamp, is_deleted)"
                " VALUES (?, ?, ?, '2026-01-05', '2026-01-05T09:00:00Z', ?)",
                {id, title, text, deleted});
    // The raw insert bypasses the note service, so the full-text entry is brought up to date here;
    // without it a text query would depend on rows that nothing in the helper had indexed.
    index::sync_note_fts(*db, id);
  }
  // Notes that share no word with the fixtures, so that full-text ranks have weight.
  void filler_notes(int count) {
    // A rank built on word rarity is close to zero when half of the notes hold the word. With 40
    // fillers, a word held by two fixture notes is rare enough to count.
    for (int i = 0; i < count; ++i) note("filler-" + std::to_string(i), "Filler", "unrelated words number " + std::to_string(i));
  }
  // Tests mostly use {1, 0}: two equal vectors have similarity 1, which makes an embedding
  // contribution exactly 0.4 per chunk. The chunk text matters only where a snippet is checked.
  void vector(const std::string& type, const std::string& id, int chunk, std::vector<double> components,
              const std::string& text = "") {
    db->execute("INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding)"
                " VALUES (?, ?, ?, ?, ?)",
                {type, id, chunk, text, embedding_to_blob(components)});
  }
  void entity(const std::string& id, const std::string& name, int mentions = 1, const std::string& type = "topic") {
    db->execute("INSERT INTO kg_entities (id, name, normalised_name, entity_type, mention_count) VALUES (?, ?, ?, ?, ?)",
                {id, name, name, type, mentions});
  }
  void link(const std::string& id, const std::string& entity_id, double confidence = 0.9,
            const std::string& type = "note") {
    db->execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship, confidence,"
                " context_snippet) VALUES (?, ?, ?, 'mentions', ?, 'ctx')",
                {type, id, entity_id, confidence});
  }
  void thread(const std::string& id, const std::string& name, const std::string& status = "active", double intensity = 1) {
    db->execute("INSERT INTO kg_threads (id, name, status, intensity_score) VALUES (?, ?, ?, ?)",
                {id, name, status, intensity});
  }
  // The order of these calls is the order in which items join a thread. Without a relevance the
  // column is NULL, which is not the same as a relevance of 0.
  void in_thread(const std::string& thread_id, const std::string& id, std::optional<double> relevance = std::nullopt) {
    db->execute("INSERT INTO kg_thread_content (thread_id, content_type, content_id, relevance_score)"
                " VALUES (?, 'note', ?, ?)",
                {thread_id, id, relevance});
  }
  void feedback(const std::string& id, const std::string& entity_id, std::optional<std::string> thread_id, double multiplier) {
    db->execute("INSERT INTO kg_feedback_adjustments (content_type, content_id, entity_id, thread_id, weight_multiplier)"
                " VALUES ('note', ?, ?, ?, ?)",
                {id, entity_id, thread_id, multiplier});
  }
  // The reference note "ref" with four entities that no text mentions.
  void reference_with_entities() {
    // Because "ref" has linked entities, the text looked for is their names, and those invented
    // names occur in no note. Full text therefore adds nothing, and scores come from vectors,
    // shared entities and threads alone. Sharing n of the four entities is worth 0.3 x n / 4.
    note("ref", "Reference", "nothing in common");
    for (const auto* id : {"e1", "e2", "e3", "e4"}) {
      entity(id, std::string("Qzx") + id);
      link("ref", id);
    }
  }
  std::vector<RetrievalResult> related(const std::string& id, std::string_view surface = "sidebar", std::size_t top_k = 10) {
    return retrieve_related_content(*db, std::nullopt, "note", id, top_k, surface);
  }
  // The pointer leads into the caller's vector, so the results must be kept in a variable while it
  // is used. A null pointer means that the item was not returned.
  static const RetrievalResult* find(const std::vector<RetrievalResult>& results, const std::string& id) {
    for (const auto& result : results)
      if (result.content_id == id) return &result;
    return nullptr;
  }

  test::MigratedDatabase db;
};

TEST_F(RelatedTest, NothingToLookForAnswersEmpty) {
  // With neither a text nor a reference item there is nothing to search by; a reference that has
  // no rows at all is likewise an empty answer and not an error.
  EXPECT_TRUE(retrieve_related_content(*db).empty());
  EXPECT_TRUE(retrieve_related_content(*db, std::nullopt, "event", "ev-1").empty());
}

// The score is 0.3 x 2 / 4 for two of four shared entities plus 0.2 x 0.6 for the thread, 0.27 in
// all. That lies above the threshold for "ask" and below the one for "sidebar", and an unknown
// surface name drops it as the sidebar does.
TEST_F(RelatedTest, SharedEntitiesAndThreadsScoreAgainstTheSurfaceThreshold) {
  reference_with_entities();
  note("half", "Half", "x");
  link("half", "e1");
  link("half", "e2");
  // Entities are counted once however many relationships they have. Counting rows would give 0.3 x
  // 3 / 4 + 0.12 = 0.345 in place of 0.27.
  db->execute("INSERT INTO kg_content_entities (content_type, content_id, entity_id, relationship)"
              " VALUES ('note', 'half', 'e2', 'about')");  // a second relationship is the same entity
  thread("t1", "Budget");
  // The reference's own relevance is left NULL to show that a thread is weighed by the other
  // item's relevance, here 0.6.
  in_thread("t1", "ref");
  in_thread("t1", "half", 0.6);

  const struct {
    std::string_view surface;
    bool kept;
  } cases[] = {{"sidebar", false}, {"ask", true}, {"elsewhere", false}};
  for (const auto& c : cases) {
    const auto results = related("ref", c.surface);
    const auto* half = find(results, "half");
    ASSERT_EQ(half != nullptr, c.kept) << c.surface;
    if (!half) continue;
    EXPECT_NEAR(half->score, 0.3 * 2 / 4 + 0.2 * 0.6, 1e-12);
    // Shared entities and shared threads report under one signal name, so an item that has both
    // lists it once.
    EXPECT_EQ(half->match_signals, std::vector<std::string>{"entity_graph"});
    EXPECT_EQ(half->thread_names, std::vector<std::string>{"Budget"});
  }
}

// Contributions add up instead of the best one winning: two chunks at similarity 1 give 0.4 each,
// and two threads give 0.2 x 0.1 each, 0.84 in all. The item shares no entity, so "entity_graph"
// comes from the threads alone.
TEST_F(RelatedTest, EachSharedThreadAndEachChunkAddsItsOwnContribution) {
  reference_with_entities();
  vector("note", "ref", 0, {1, 0});
  note("both", "Both", "x");
  vector("note", "both", 0, {1, 0}, "first chunk");
  // Both chunks tie at similarity 1, so the snippet expected below shows that the first chunk
  // found does not simply keep its place.
  vector("note", "both", 1, {1, 0}, "the longer second chunk");
  thread("t1", "One");
  // A dormant thread still adds its 0.02 to the score; it is left out of the names alone.
  thread("t2", "Two", "dormant");
  for (const auto* t : {"t1", "t2"}) {
    in_thread(t, "ref");
    in_thread(t, "both");  // no relevance: counts as 0.1
  }
  const auto results = related("ref");
  const auto* both = find(results, "both");
  ASSERT_NE(both, nullptr);
  EXPECT_NEAR(both->score, 0.4 + 0.4 + 0.02 + 0.02, 1e-12);
  EXPECT_EQ(both->match_signals, (std::vector<std::string>{"embedding", "entity_graph"}));
  EXPECT_EQ(both->snippet, "the longer second chunk");
  EXPECT_EQ(both->thread_names, std::vector<std::string>{"One"});  // only active threads are named
}

// Each shared thread adds its first top_k other items in the order they joined it, and threads are
// taken in the order the reference joined them; equal scores keep the order items were first found.
TEST_F(RelatedTest, SharedThreadsAddTheirFirstItemsInJoiningOrder) {
  reference_with_entities();
  thread("zeta", "Zeta");
  thread("alpha", "Alpha");
  for (const auto* id : {"a", "b", "c", "d"}) note(id, id, "x");
  // The reference joins zeta first, so zeta is read before alpha although alpha comes first by
  // name. It also holds zeta's first row and must not use up one of the three places: if it did,
  // zeta would give just a and b, and c would stay at 0.2.
  in_thread("zeta", "ref");
  for (const auto* id : {"a", "b", "c", "d"}) in_thread("zeta", id, 1.0);
  for (const auto* id : {"d", "c", "b", "a"}) in_thread("alpha", id, 1.0);
  in_thread("alpha", "ref");

  // Zeta gives a, b, c and alpha gives d, c, b: only b and c reach the threshold, found in zeta's order.
  const auto results = related("ref", "ask", 3);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content_id, "b");
  EXPECT_EQ(results[1].content_id, "c");
  for (const auto& result : results) {
    EXPECT_NEAR(result.score, 0.4, 1e-12);
    EXPECT_EQ(result.thread_names, (std::vector<std::string>{"Zeta", "Alpha"}));
  }
}

// Before feedback both items score 4 x 0.4 for their chunks plus 0.3 x 4 / 4 for their entities,
// 1.9. Of the multipliers 0.5 and 0.25 the smaller applies alone, giving 0.475; multiplying them
// together would give 0.2375. Multipliers of 1 and above change nothing, so feedback can lower a
// score but not raise it.
TEST_F(RelatedTest, TheSmallestMultiplierBelowOneDemotes) {
  reference_with_entities();
  vector("note", "ref", 0, {1, 0});
  for (const auto* id : {"demoted", "untouched"}) {
    note(id, id, "x");
    for (int chunk = 0; chunk < 4; ++chunk) vector("note", id, chunk, {1, 0});
    for (const auto* e : {"e1", "e2", "e3", "e4"}) link(id, e);
  }
  feedback("demoted", "e1", std::nullopt, 0.5);
  // Feedback given in a thread counts for the item as well, even though neither the item nor the
  // reference is in thread "t9".
  feedback("demoted", "e2", "t9", 0.25);
  feedback("untouched", "e1", std::nullopt, 1.0);
  feedback("untouched", "e2", "t9", 2.0);

  const auto results = related("ref", "ask");
  ASSERT_NE(find(results, "demoted"), nullptr);
  EXPECT_NEAR(find(results, "demoted")->score, 1.9 * 0.25, 1e-12);
  EXPECT_NEAR(find(results, "untouched")->score, 1.9, 1e-12);  // four chunks and every entity
  // The two tie before feedback, so this order holds only if the multiplier is applied before the
  // results are sorted.
  EXPECT_EQ(results.front().content_id, "untouched");
}

// Vectors and links can outlive their note, so a match in them does not prove that the item
// exists. Both dead items score 0.4 + 0.3 = 0.7 against 0.4 for the live one, and they must still
// give way to it.
TEST_F(RelatedTest, DeletedAndMissingItemsAreNeverRelated) {
  reference_with_entities();
  vector("note", "ref", 0, {1, 0});
  note("gone", "Gone", "x", true);
  vector("note", "gone", 0, {1, 0});
  vector("note", "never-stored", 0, {1, 0});
  for (const auto* e : {"e1", "e2", "e3", "e4"}) {
    link("gone", e);
    link("never-stored", e);
  }
  note("live", "Live", "x");
  vector("note", "live", 0, {1, 0});

  const auto results = related("ref");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].content_id, "live");
}

// Missing items that outrank every live one still leave the live ones to fill the places.
TEST_F(RelatedTest, MissingItemsAtTheTopAreRefilledFromBelow) {
  // The four missing items score 0.3 and the two live ones 2 x 0.2 x 0.7 = 0.28. With a limit of
  // 2, cutting the list before dropping missing items would leave an empty answer, so existence
  // has to be checked while the places are being filled.
  reference_with_entities();
  note("deleted-1", "Deleted", "x", true);
  note("deleted-2", "Deleted", "x", true);
  for (const auto* id : {"deleted-1", "deleted-2", "never-stored-1", "never-stored-2"})
    for (const auto* e : {"e1", "e2", "e3", "e4"}) link(id, e);  // 0.3 each
  thread("t1", "One");
  thread("t2", "Two");
  for (const auto* t : {"t1", "t2"}) {
    in_thread(t, "ref");
    for (const auto* id : {"live-1", "live-2"}) in_thread(t, id, 0.7);  // 0.28 each
  }
  for (const auto* id : {"live-1", "live-2"}) note(id, id, "x");

  const auto results = related("ref", "ask", 2);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].content_id, "live-1");
  EXPECT_EQ(results[1].content_id, "live-2");
  // Items that move up into a freed place carry their title and thread names like any other
  // result.
  EXPECT_EQ(results[0].title, "live-1");
  EXPECT_EQ(results[0].thread_names, (std::vector<std::string>{"One", "Two"}));
}

TEST_F(RelatedTest, EntityNamesWithQuotesAndTheWordOrAreWholePhrases) {
  filler_notes(40);
  note("ref", "Reference", "x");
  // Quotes inside a name would end a quoted phrase early and break the full-text query, so they
  // must be escaped. The phrase then matches the words say, hi and there side by side, which finds
  // "quoted" but not "neither", where "hi" is missing.
  entity("q", "Say \"hi\" there");
  // A bare OR is an operator in a full-text query. Quoted as a phrase it is an ordinary word, and
  // it finds "this or that".
  entity("or", "OR");
  link("ref", "q");
  link("ref", "or", 0.8);
  note("quoted", "Quoted", "and they say hi there again");
  note("word-or", "Or", "this or that");
  note("neither", "Neither", "say nothing there");

  const auto results = related("ref", "ask");
  EXPECT_NE(find(results, "quoted"), nullptr);
  EXPECT_NE(find(results, "word-or"), nullptr);
  EXPECT_EQ(find(results, "neither"), nullptr);
  EXPECT_EQ(find(results, "ref"), nullptr);
}

// "ref" has no entities to name, so its own title and text become the query. The vectors alone
// would give 0.4 x 0.5 = 0.2, which is less than the 0.27 that the sidebar turned down above, so
// the neighbour is returned because the full-text share is added.
TEST_F(RelatedTest, AnItemWithoutLinksIsLookedForByItsOwnWords) {
  filler_notes(40);
  note("ref", "Quarterly budget",
       "<p>The <b>quarterly</b> budget review with finance.</p><p>Everyone brought their numbers and slides.</p>");
  note("neighbour", "Budget planning", "budget planning with finance");
  vector("note", "ref", 0, {1, 0});
  // The components are chosen for unit length, 0.25 + 0.75 = 1, so the similarity with {1, 0} is
  // exactly 0.5.
  vector("note", "neighbour", 0, {0.5, std::sqrt(0.75)});

  const auto results = related("ref");
  const auto* neighbour = find(results, "neighbour");
  ASSERT_NE(neighbour, nullptr);
  EXPECT_EQ(neighbour->match_signals, (std::vector<std::string>{"fts", "embedding"}));
  EXPECT_GT(neighbour->score, 0.4 * 0.5);
}

// No vectors are stored, so full text is the one signal that can answer. Title and snippet are
// shown as plain text, with the stored markup removed.
TEST_F(RelatedTest, TextQueriesFindByFullTextWithCleanSnippets) {
  filler_notes(40);
  note("hit", "<b>Plan</b>", "<p>launch plan launch plan launch plan</p>" + std::string(300, 'x'));
  const auto results = retrieve_related_content(*db, std::string("launch plan"), std::nullopt, std::nullopt, 10, "ask");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].title, "Plan");
  EXPECT_EQ(results[0].snippet.find('<'), std::string::npos);
  EXPECT_EQ(results[0].match_signals, std::vector<std::string>{"fts"});
}

// A text query's embedding comes from the cloud: only while AI is on, and a cloud that refuses,
// fails or stalls ends that signal alone.
TEST_F(RelatedTest, TextQueriesAskTheCloudForTheirVectorOnlyWhileAiIsOn) {
  using namespace std::chrono_literals;
  // One row per state of the cloud. The fault is applied to a fake of its own, and the number of
  // embed requests tells a call that was never sent from one that was sent and failed; 1 also
  // means that a failure is not tried again within the same search.
  struct Case {
    const char* name;
    bool ai_enabled;
    std::function<void(test::FakeCloud&)> fault;
    std::vector<std::string> expected;  // ids found, best first
    std::size_t embed_requests;
    double timeout_factor = 1.0;  // cut where the case stalls the cloud
  };
  // A refused connection never becomes a request, hence 0. The last row holds numbers that are
  // valid as doubles but exceed a float's limit of about 3.4e38, so as stored components they
  // would be infinite; such an answer counts as no vector. A fault with status 200 simply serves
  // the given body.
  const std::vector<Case> cases{
      {"answered", true, [](test::FakeCloud&) {}, {"close", "words"}, 1},
      {"AI off", false, [](test::FakeCloud&) {}, {"words"}, 0},
      {"refused", true, [](test::FakeCloud& fake) { fake.refuse_connections(); }, {"words"}, 0},
      {"failing", true, [](test::FakeCloud& fake) { fake.fail("/api/embed", 500, R"({"detail":"down"})"); }, {"words"}, 1},
      {"stalled", true, [](test::FakeCloud& fake) { fake.stall("/api/embed", 5s); }, {"words"}, 1,
       test::kStalledCloudTimeoutFactor},
      {"no vectors", true, [](test::FakeCloud& fake) { fake.fail("/api/embed", 200, R"({"embeddings":[]})"); }, {"words"}, 1},
      {"out of a float's range", true,
       [](test::FakeCloud& fake) { fake.fail("/api/embed", 200, R"({"embeddings":[[0.5, 1e300, -1e39]]})"); }, {"words"}, 1},
  };
  const std::string query = "harvest moon festival";
  filler_notes(40);
  note("words", "Festival", "harvest moon festival harvest moon festival");
  note("close", "Unrelated title", "nothing shared with the query");
  // This is the embedding the fake gives for the query text, so the similarity is 1. The note
  // shares no word with the query, and finding it proves that the vector was fetched and used.
  vector("note", "close", 0, test::fake_text::hashed_embedding(query, 768), "nothing shared with the query");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The database is shared by all cases, so the setting is written for each one and cannot carry
    // over from the case before.
    settings::update_ai_setting(*db, "ai_enabled", c.ai_enabled);
    test::InstalledCloudClient cloud(c.timeout_factor);
    // Registration needs a cloud that answers, so it has to come before the fault is set.
    cloud.client.register_instance();
    c.fault(cloud.fake);
    const auto results = retrieve_related_content(*db, query, std::nullopt, std::nullopt, 10, "ask");
    std::vector<std::string> ids;
    for (const auto& result : results) ids.push_back(result.content_id);
    EXPECT_EQ(ids, c.expected);
    EXPECT_EQ(cloud.fake.requests_to("/api/embed").size(), c.embed_requests);
    for (const auto& request : cloud.fake.requests_to("/api/embed"))
      EXPECT_EQ(nlohmann::json::parse(request.body)["texts"], nlohmann::json::array({query}));
  }
}

// The title and the snippet are stripped of markup, while the text keeps it and joins title and
// body with a space. The type decides where to look: the id "n" exists as a note and is still not
// found as a "mood" or an "event".
TEST_F(RelatedTest, ContentLookUps) {
  note("n", "<b>Plan</b>", "<p>Hello</p><p>World</p>");
  note("deleted", "Old", "text", true);
  EXPECT_EQ(_get_content_title(*db, "note", "n"), "Plan");
  EXPECT_EQ(_get_content_title(*db, "note", "deleted"), std::nullopt);
  EXPECT_EQ(_get_content_title(*db, "mood", "n"), std::nullopt);
  EXPECT_EQ(_get_content_text(*db, "note", "n"), "<b>Plan</b> <p>Hello</p><p>World</p>");
  EXPECT_EQ(_get_content_text(*db, "note", "deleted"), std::nullopt);
  EXPECT_EQ(_get_content_text(*db, "event", "n"), std::nullopt);
  // A paragraph break becomes a space when tags are removed, so the words do not run together as
  // "HelloWorld".
  EXPECT_EQ(_get_content_snippet(*db, "note", "n"), "Plan Hello World");
  // Once a chunk is stored, its text is preferred to the note's own. An unknown item gives an
  // empty snippet, where the title and text look-ups give no value.
  vector("note", "n", 0, {1}, "stored chunk");
  EXPECT_EQ(_get_content_snippet(*db, "note", "n"), "stored chunk");
  EXPECT_EQ(_get_content_snippet(*db, "note", "absent"), "");
}

// Threads are listed by intensity, dormant ones included, and the archived one is left out
// although its 0.9 is the highest. "ref" now has five entities, so a shared entity is worth 0.3 /
// 5.
TEST_F(RelatedTest, SidePanelOrdersThreadsAndEntitiesAndCapsCrossThreadLinks) {
  reference_with_entities();
  entity("e5", "Popular", 50);
  link("ref", "e5", 0.9);
  thread("mine-low", "Mine low", "active", 0.2);
  thread("mine-high", "Mine high", "dormant", 0.8);
  thread("mine-archived", "Archived", "archived", 0.9);
  for (const auto* t : {"mine-low", "mine-high", "mine-archived"}) in_thread(t, "ref");
  // Four other threads with two shared entities each make eight possible connections, more than
  // the five that are returned.
  for (int i = 0; i < 4; ++i) {
    const std::string other = "other-" + std::to_string(i);
    thread(other, other);
    for (const auto* e : {"e1", "e2"})
      db->execute("INSERT INTO kg_thread_entities (thread_id, entity_id) VALUES (?, ?)", {other, e});
  }
  // This makes a ninth candidate through e3, but "ref" is already in "mine-low", so it is not a
  // connection to another thread and must not appear.
  db->execute("INSERT INTO kg_thread_entities (thread_id, entity_id) VALUES ('mine-low', 'e3')");
  note("half", "Half", "x");
  for (const auto* e : {"e1", "e2", "e3"}) link("half", e);
  in_thread("mine-low", "half", 0.8);

  const auto context = get_content_context(*db, "note", "ref");
  ASSERT_EQ(context["threads"].size(), 2u);
  EXPECT_EQ(context["threads"][0]["id"], "mine-high");
  EXPECT_EQ(context["threads"][1]["id"], "mine-low");
  ASSERT_EQ(context["entities"].size(), 5u);
  EXPECT_EQ(context["entities"][0]["id"], "e5");  // equal confidence: most mentioned first
  EXPECT_EQ(context["entities"][0]["context_snippet"], "ctx");
  const auto& connections = context["cross_thread_connections"];
  EXPECT_EQ(connections.size(), 5u);
  // Thread and entity together identify a connection. Five distinct pairs show that none of the
  // five places went to a duplicate.
  std::set<std::pair<std::string, std::string>> distinct;
  for (const auto& connection : connections) {
    EXPECT_NE(connection["thread_id"], "mine-low");
    distinct.insert({connection["thread_id"].get<std::string>(), connection["via_entity"].get<std::string>()});
  }
  EXPECT_EQ(distinct.size(), 5u);
  ASSERT_EQ(context["related_content"].size(), 1u);
  EXPECT_EQ(context["related_content"][0]["content_id"], "half");
  // Exact comparison works because the panel rounds scores to three decimals; the unrounded sum
  // could differ from 0.34 in its last digits.
  EXPECT_EQ(context["related_content"][0]["score"], 0.34);  // 0.3 x 3 / 5 + 0.2 x 0.8, rounded
  EXPECT_EQ(context["related_content"][0]["thread_names"], nlohmann::ordered_json::array({"Mine low"}));
}

TEST_F(RelatedTest, SidePanelOfALoneItemRestsOnItsText) {
  filler_notes(40);
  note("lone", "Solo", "marmalade recipes with oranges");
  note("kin", "Kin", "marmalade and oranges");
  const auto context = get_content_context(*db, "note", "lone");
  EXPECT_TRUE(context["threads"].empty());
  EXPECT_TRUE(context["entities"].empty());
  EXPECT_TRUE(context["cross_thread_connections"].empty());
  ASSERT_EQ(context["related_content"].size(), 1u);
  const double score = context["related_content"][0]["score"];
  // This score comes from a full-text rank, so its value is not fixed here. Rounding it again must
  // leave it unchanged, which holds for a number already rounded to three decimals.
  EXPECT_EQ(score, std::round(score * 1000) / 1000);
}

}  // namespace
}  // namespace zoral::services::search
