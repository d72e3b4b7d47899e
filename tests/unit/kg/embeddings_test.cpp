// Embedding items through the fake cloud service (what is sent, stored, skipped, owed and
// refused) and the stored similarities of one item (floor, top 20, ties, unusable vectors).
#include "kg/embeddings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kg/vectors.hpp"
#include "support/cloud_client.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using Json = nlohmann::json;

// A paragraph of `length` characters that differs from every other paragraph by its `seed`.
std::string paragraph(int seed, std::size_t length = 1000) {
  // Each word carries its own offset, as in "p0w0 p0w5 p0w10", so no word repeats within a
  // paragraph and the seed keeps paragraphs apart.
  std::string text;
  while (text.size() < length) text += "p" + std::to_string(seed) + "w" + std::to_string(text.size()) + " ";
  return text.substr(0, length);
}

// At 1000 characters each, two such paragraphs do not share a chunk, so `count` is also the number
// of chunks the tests expect.
std::string paragraphs(int from, int count) {
  std::string text;
  for (int i = from; i < from + count; ++i) text += (text.empty() ? "" : "\n\n") + paragraph(i);
  return text;
}

// A reply of `count` vectors of `dimensions` components.
std::string vectors_reply(std::size_t count, std::size_t dimensions = EMBEDDING_DIMENSIONS) {
  // Shaped like the service's reply, with defaults that are valid; a test makes it bad by changing
  // the number of vectors or their length.
  Json embeddings = Json::array();
  for (std::size_t i = 0; i < count; ++i) embeddings.push_back(std::vector<double>(dimensions, 0.5));
  return Json{{"embeddings", embeddings}, {"tokens_used", 7}}.dump();
}

// Each test starts with an empty database and a fake service of its own, so counts of requests,
// chunks and debts begin at zero.
class EmbeddingsTest : public ::testing::Test {
 protected:
  void note(const std::string& id, const std::string& text) {
    // Writing the same id again replaces only the text, which is how a test edits a note that
    // already has stored chunks.
    db->execute(
        "INSERT INTO notes (id, text, date, timestamp) VALUES (?, ?, date('now'), 'now')"
        " ON CONFLICT (id) DO UPDATE SET text = excluded.text",
        {id, text});
  }
  std::size_t calls() const { return cloud.fake.requests_to("/api/embed").size(); }
  std::int64_t chunks(const std::string& id) {
    return db.count("SELECT count(*) FROM kg_embeddings WHERE content_id = ?", {id});
  }
  // Keeps two states apart: nullopt means nothing is owed, while 0 means owed without a counted
  // retry. `EXPECT_FALSE` on the result therefore tests for a missing row, not for a zero.
  std::optional<std::int64_t> debt_count(const std::string& id) {
    const auto row = db->query_one("SELECT retry_count FROM kg_embedding_debts WHERE content_id = ?", {id});
    return row ? std::optional((*row)["retry_count"].as_int()) : std::nullopt;
  }

  test::MigratedDatabase db;
  test::InstalledCloudClient cloud;
};

// Chunks are compared by the hash of their text, so three runs over one note show a first store,
// an unchanged note and a shortened one.
TEST_F(EmbeddingsTest, OnlyChangedChunksAreSentAndAShrinkRemovesTheTail) {
  note("n1", paragraphs(0, 3));
  auto result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.stored, 3);
  // The three texts travel in a single request.
  EXPECT_EQ(cloud.fake.requests_to("/api/embed").at(0).json()["texts"].size(), 3u);
  const auto row = db->query_one("SELECT embedding, text_hash, chunk_text FROM kg_embeddings WHERE chunk_index = 0");
  EXPECT_EQ((*row)["embedding"].as_blob().size(), EMBEDDING_BYTES);
  // The stored hash must belong to the stored text; if they drifted apart, a changed chunk could
  // pass as unchanged.
  EXPECT_EQ((*row)["text_hash"].as_text(), chunk_text_hash((*row)["chunk_text"].as_text()));
  EXPECT_EQ((*row)["text_hash"].as_text().size(), 16u);

  result = embed_item(*db, "note", "n1");
  // Still the one request of the first run: with nothing changed, the service is not called.
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(result.stored, 0);
  EXPECT_EQ(result.skipped, 3);

  // The first paragraph is unchanged and skipped. The 100 characters of the last one fit behind
  // paragraph 9, so only the second chunk is new, and the row left over from the old third chunk
  // has to go.
  note("n1", paragraph(0) + "\n\n" + paragraph(9) + "\n\n" + paragraph(8, 100));  // packs as two
  result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.stored, 1);
  EXPECT_EQ(result.skipped, 1);
  EXPECT_EQ(chunks("n1"), 2);
  EXPECT_FALSE(debt_count("n1"));
  // The comparison yields 1 when the tokens of the calls were booked.
  EXPECT_EQ(db.count("SELECT tokens_used > 0 FROM kg_api_budget"), 1);
}

// One run sends at most 50 texts. The first stores 50 of the 60 and leaves the note owed; the
// second skips those 50, stores the other 10 and clears the debt.
TEST_F(EmbeddingsTest, SixtyChunksTakeTwoCallsAndStayOwedBetween) {
  note("n1", paragraphs(0, 60));
  auto result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.stored, 50);
  EXPECT_EQ(result.shortfall, EmbeddingShortfall::partial);
  // A partial run is progress, not a failure, so the debt is there with a count of 0.
  EXPECT_EQ(debt_count("n1"), 0);
  result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.stored, 10);
  EXPECT_EQ(result.skipped, 50);
  EXPECT_EQ(chunks("n1"), 60);
  EXPECT_FALSE(debt_count("n1"));
}

TEST_F(EmbeddingsTest, FewerVectorsThanTextsStoreWhatCameAndOweTheRest) {
  note("n1", paragraphs(0, 5));
  // The fault replaces the body but keeps status 200, so the short list itself has to be noticed:
  // 3 vectors for 5 texts.
  cloud.fake.fail("/api/embed", 200, vectors_reply(3));
  const auto result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.stored, 3);
  EXPECT_EQ(chunks("n1"), 3);
  EXPECT_EQ(debt_count("n1"), 0);
  cloud.fake.clear_faults();
  // Only the two chunks without a vector are sent again, which shows that the first three were
  // stored under their own texts.
  EXPECT_EQ(embed_item(*db, "note", "n1").stored, 2);
}

TEST_F(EmbeddingsTest, ABadReplyStoresNothingAndFailsTheItem) {
  note("n1", paragraphs(0, 3));
  // These replies arrive with status 200, so only a check of their content can reject them.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {"767 numbers", vectors_reply(3, 767)},
      {"more vectors than texts", vectors_reply(4)},
      {"a value that is no number", [] {
         auto reply = Json::parse(vectors_reply(3));
         // One null in the second of three vectors is enough to reject the whole reply, including
         // the two good vectors.
         reply["embeddings"][1][5] = nullptr;
         return reply.dump();
       }()},
      {"no list", R"({"embeddings": "none"})"},
  };
  // The note can be reused because a rejected reply stores nothing, so each round starts with the
  // same three unsent chunks.
  for (const auto& [name, body] : replies) {
    cloud.fake.fail("/api/embed", 200, body);
    const auto result = embed_item(*db, "note", "n1");
    EXPECT_EQ(result.shortfall, EmbeddingShortfall::failed) << name;
    EXPECT_TRUE(result.error) << name;
    EXPECT_EQ(chunks("n1"), 0) << name;
    // No tokens are booked either, although the replies built by `vectors_reply` report 7.
    EXPECT_EQ(db.count("SELECT count(*) FROM kg_api_budget"), 0) << name;
  }
}

TEST_F(EmbeddingsTest, ABudgetRefusalCallsNothingAndOwesTheItemWithoutACount) {
  note("n1", paragraphs(0, 1));
  // The row is dated by the local day; with the UTC date, it could belong to another day than the
  // one being checked.
  db->execute("INSERT INTO kg_api_budget (date, tokens_used, calls_count) VALUES (date('now', 'localtime'), 400000, 1)");
  const auto result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.error, "Daily budget exhausted");
  EXPECT_EQ(result.shortfall, EmbeddingShortfall::budget);
  // The budget is checked before the request, so a refusal costs no call.
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(chunks("n1"), 0);
  EXPECT_EQ(debt_count("n1"), 0);
}

TEST_F(EmbeddingsTest, AnUnreachableCloudOwesTheItem) {
  note("n1", paragraphs(0, 1));
  cloud.fake.refuse_connections();
  const auto result = embed_item(*db, "note", "n1");
  EXPECT_EQ(result.shortfall, EmbeddingShortfall::unreachable);
  // An outage is not held against the item: it is owed, but its retry count stays at 0.
  EXPECT_EQ(debt_count("n1"), 0);
  cloud.fake.accept_connections();
}

// Stored vectors whose first components are given, the rest zero.
class SimilarityTest : public ::testing::Test {
 protected:
  // Trailing zeros change neither dot product nor length, so a test can work out a cosine from the
  // few leading components alone.
  void vector(const std::string& id, std::vector<double> leading, std::int64_t chunk = 0) {
    leading.resize(EMBEDDING_DIMENSIONS, 0.0);
    blob(id, embedding_to_blob(leading), chunk);
  }
  // Takes raw bytes, so a test can also store a value of the wrong size.
  void blob(const std::string& id, const database::Blob& value, std::int64_t chunk = 0) {
    db->execute("INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding, text_hash)"
                " VALUES ('note', ?, ?, 'x', ?, 'h')",
                {id, chunk, value});
  }
  // Rowid order is the order in which the rows were written, so the tests also check the ranking.
  std::vector<std::pair<std::string, double>> neighbours(const std::string& id) {
    std::vector<std::pair<std::string, double>> found;
    for (const auto& row : db->query("SELECT target_id, similarity FROM kg_content_similarities WHERE source_id = ?"
                                     " ORDER BY rowid",
                                     {id}))
      found.emplace_back(row["target_id"].as_text(), row["similarity"].as_double());
    return found;
  }
  // The target "old" has no vector, so this row can only survive if the computation leaves the
  // item's rows alone.
  void old_row(const std::string& id) {
    db->execute("INSERT INTO kg_content_similarities VALUES ('note', ?, 'note', 'old', 0.8)", {id});
  }

  test::MigratedDatabase db;
};

TEST_F(SimilarityTest, TheFloorIsInclusiveAndOnlyFirstChunksCount) {
  vector("src", {1});
  // The length is the root of 9 + 81 + 9 + 1 = 100, so 10, and the dot product with `src` is 3.
  vector("at_floor", {3, 9, 3, 1});     // cosine 3/10
  // The squares add up to 10000, so the length is 100 and the cosine falls just short of the
  // floor.
  vector("below", {29, 95, 11, 3, 2});  // cosine 29/100
  // Points the same way as `src` and would rank first with cosine 1, but it is stored as chunk 1.
  vector("later_chunk", {1}, 1);
  old_row("src");
  EXPECT_EQ(compute_similarities_for_item(*db, "note", "src"), 1u);
  EXPECT_EQ(neighbours("src"), (std::vector<std::pair<std::string, double>>{{"at_floor", 0.3}}));
}

// Having no neighbour is a valid result and replaces the old rows, unlike the zero source below,
// which keeps them.
TEST_F(SimilarityTest, ABestNeighbourBelowTheFloorClearsTheOldRows) {
  vector("src", {1});
  vector("below", {29, 95, 11, 3, 2});
  old_row("src");
  EXPECT_EQ(compute_similarities_for_item(*db, "note", "src"), 0u);
  EXPECT_TRUE(neighbours("src").empty());
}

TEST_F(SimilarityTest, TwentyFiveEqualNeighboursKeepTheFirstTwentyInScanOrder) {
  vector("src", {1});
  std::vector<std::pair<std::string, double>> expected;
  for (int i = 0; i < 25; ++i) {
    // Starting at 100 keeps the ids at three digits, so their text order is also the insertion
    // order; t100 to t119 are kept.
    const auto id = "t" + std::to_string(100 + i);
    vector(id, {9, 3, 3, 1});  // cosine 0.9
    if (i < 20) expected.emplace_back(id, 0.9);
  }
  EXPECT_EQ(compute_similarities_for_item(*db, "note", "src"), 20u);
  EXPECT_EQ(neighbours("src"), expected);
}

TEST_F(SimilarityTest, AZeroSourceChangesNothingAndUnusableNeighboursAreSkippedWithOneWarning) {
  // A vector of zeros has no direction, so no cosine can be computed and the earlier row must
  // stay.
  vector("zero", {});
  old_row("zero");
  EXPECT_EQ(compute_similarities_for_item(*db, "note", "zero"), 0u);
  EXPECT_EQ(neighbours("zero").size(), 1u);

  test::LogCapture log("zoral.kg");
  vector("src", {1});
  blob("short", database::Blob(100, 0));
  // The cosine with `src` is 1 divided by the root of 2, about 0.707, hence the comparison with a
  // tolerance.
  vector("good", {1, 1});
  EXPECT_EQ(compute_similarities_for_item(*db, "note", "src"), 1u);
  EXPECT_EQ(neighbours("src").at(0).first, "good");
  EXPECT_NEAR(neighbours("src").at(0).second, std::sqrt(0.5), 1e-12);
  EXPECT_TRUE(log.contains("Skipped 2 stored vectors that cannot be compared"));  // the zero one and the short one
}

}  // namespace
}  // namespace zoral::kg
