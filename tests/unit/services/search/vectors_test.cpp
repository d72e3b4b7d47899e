// Stored vectors on a migrated database: the byte format, both scans with their filters, ties and
// zero vectors, and stored values that cannot be compared, which are skipped without ending the scan.
#include "services/search/vectors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.hpp"
#include "support/migrated_db.hpp"

namespace zoral::services::search {
namespace {

// Packs vectors into blobs, stores them as rows of kg_embeddings and checks which rows the two
// scans return and in what order. find_similar_numpy compares the rows with a probe from the
// caller, find_similar_by_stored_embedding with the vector already stored for an item. The
// fixture's store writes the rows and keys turns hits into strings such as "note:a#0", so one
// comparison covers both choice and order. The order of the store calls matters where similarities
// tie. blob_of exists so that tests can write vectors as brace lists.
database::Blob blob_of(std::vector<double> components) { return embedding_to_blob(components); }

TEST(VectorFormat, PacksLittleEndianFloat32WithoutHeader) {
  // 1.0 is 0x3F800000 as a 32-bit float, and the lowest byte comes first.
  EXPECT_EQ(blob_of({1.0}), (database::Blob{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(blob_of({}).size(), 0u);
  EXPECT_TRUE(blob_to_embedding({}).empty());
  // These values have an exact float32 form, so nothing is lost on the way there and back.
  EXPECT_EQ(blob_to_embedding(blob_of({0.5, -2, 3})), (std::vector<float>{0.5F, -2.0F, 3.0F}));

  std::vector<double> wide(768);
  // Most sines have no exact float32 form, so the expected value is the double rounded to float.
  // 768 components of four bytes give the 3072 below.
  for (std::size_t i = 0; i < wide.size(); ++i) wide[i] = std::sin(static_cast<double>(i)) / 3;
  const auto packed = embedding_to_blob(wide);
  ASSERT_EQ(packed.size(), 3072u);
  const auto unpacked = blob_to_embedding(packed);
  for (std::size_t i = 0; i < wide.size(); ++i) EXPECT_EQ(unpacked[i], static_cast<float>(wide[i]));
}

TEST(VectorFormat, RefusesLengthsThatAreNoWholeComponent) {
  // None of these is a multiple of four; 3074 is 768 whole components and two bytes more.
  for (std::size_t size : {5u, 3074u, 1u})
    EXPECT_THROW(blob_to_embedding(database::Blob(size)), std::invalid_argument) << size;
}

class VectorSearchTest : public ::testing::Test {
 protected:
  // The embedding is a database value, not a vector, so tests can also store NULL or blobs of a
  // broken length.
  void store(const std::string& type, const std::string& id, int chunk, const database::Value& embedding,
             const std::string& text = "chunk") {
    db->execute("INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding)"
                " VALUES (?, ?, ?, ?, ?)",
                {type, id, chunk, text, embedding});
  }
  static std::vector<std::string> keys(const std::vector<VectorHit>& hits) {
    std::vector<std::string> keys;
    for (const auto& hit : hits) keys.push_back(hit.content_type + ":" + hit.content_id + "#" + std::to_string(hit.chunk_index));
    return keys;
  }

  // GoogleTest builds the fixture anew for each test, so no rows carry over.
  test::MigratedDatabase db;
};

TEST_F(VectorSearchTest, ByProbeRanksByCosineWithTiesInRowOrder) {
  store("note", "far", 0, blob_of({0, 1, 0}));
  store("note", "tie-a", 0, blob_of({1, 1, 0}));
  store("read", "best", 0, blob_of({1, 0, 0}), "the best");
  // Twice tie-a's vector: the length differs but the cosine is the same, 1/√2, so the order of the
  // rows decides between them.
  store("note", "tie-b", 0, blob_of({2, 2, 0}));
  store("note", "zero", 0, blob_of({0, 0, 0}));
  const std::vector<float> probe{1, 0, 0};

  const auto hits = find_similar_numpy(*db, probe);
  // "far" scores 0 and is still a hit, whereas the zero vector has no direction, so no cosine, and
  // is left out.
  EXPECT_EQ(keys(hits), (std::vector<std::string>{"read:best#0", "note:tie-a#0", "note:tie-b#0", "note:far#0"}));
  EXPECT_DOUBLE_EQ(hits[0].similarity, 1.0);
  EXPECT_EQ(hits[0].chunk_text, "the best");
  EXPECT_NEAR(hits[1].similarity, std::sqrt(0.5), 1e-12);

  // The limit falls between the two tied rows and must keep the earlier one.
  EXPECT_EQ(keys(find_similar_numpy(*db, probe, std::nullopt, 2)), (std::vector<std::string>{"read:best#0", "note:tie-a#0"}));
  EXPECT_EQ(keys(find_similar_numpy(*db, probe, "read")), (std::vector<std::string>{"read:best#0"}));
  EXPECT_TRUE(find_similar_numpy(*db, probe, std::nullopt, 0).empty());
}

TEST_F(VectorSearchTest, ExcludedIdGoesInEveryType) {
  store("note", "x", 0, blob_of({1, 0}));
  store("read", "x", 0, blob_of({1, 0}));
  store("find", "y", 0, blob_of({1, 0}));
  EXPECT_EQ(keys(find_similar_numpy(*db, std::vector<float>{1, 0}, std::nullopt, 10, "x")),
            (std::vector<std::string>{"find:y#0"}));
}

TEST_F(VectorSearchTest, ProbesThatCannotScoreAnswerEmpty) {
  store("note", "a", 0, blob_of({1, 0}));
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // A probe of length zero, or with NaN or infinity in it, has no usable cosine with any row; the
  // answer is an empty list, not an exception.
  for (const auto& probe : {std::vector<float>{0, 0}, std::vector<float>{nan, 1}, std::vector<float>{inf, 1}})
    EXPECT_TRUE(find_similar_numpy(*db, probe).empty()) << probe[0];
}

TEST_F(VectorSearchTest, ValuesThatCannotBeComparedAreSkippedWithOneWarning) {
  store("note", "good-1", 0, blob_of({1, 0, 0}));
  store("note", "short", 0, database::Blob(5));
  store("note", "other-dimension", 0, blob_of({1, 0}));
  store("note", "nan", 0, blob_of({std::nan(""), 1, 0}));
  store("note", "inf", 0, blob_of({1, std::numeric_limits<double>::infinity(), 0}));
  store("note", "null", 0, nullptr);
  // Stored after the bad rows, so finding it proves that the scan went on past them.
  store("note", "good-2", 0, blob_of({1, 1, 0}));
  test::LogCapture log("zoral.kg");  // the scan is the knowledge graph's

  EXPECT_EQ(keys(find_similar_numpy(*db, std::vector<float>{1, 0, 0})),
            (std::vector<std::string>{"note:good-1#0", "note:good-2#0"}));
  const auto text = log.text();
  // The four are "short", "other-dimension", "nan" and "inf". The NULL embedding is passed over
  // without being counted.
  EXPECT_NE(text.find("Skipped 4 stored vectors"), std::string::npos) << text;
  // The warning names the first skipped row by type, id and chunk, so it can be looked up.
  EXPECT_NE(text.find("note short chunk 0"), std::string::npos) << text;
  // Searches again from just past the first "Skipped"; a second one would mean a warning per row.
  EXPECT_EQ(text.find("Skipped", text.find("Skipped") + 1), std::string::npos) << text;
}

TEST_F(VectorSearchTest, ByStoredVectorUsesChunkZeroAgainstOtherItems) {
  store("note", "me", 0, blob_of({1, 0}));
  // Would score a full 1.0, but an item's own chunks must not appear among its neighbours.
  store("note", "me", 1, blob_of({1, 0}));
  store("read", "me", 0, blob_of({1, 0.1}));  // the same id in another type is another item
  store("note", "you", 0, blob_of({0.5, 0.5}));
  store("note", "you", 1, blob_of({1, 0}));
  // The cosines with (1, 0) are 1 for you#1, about 0.995 for read:me and about 0.707 for you#0.
  // Several chunks of one item can all be hits.
  EXPECT_EQ(keys(find_similar_by_stored_embedding(*db, "note", "me")),
            (std::vector<std::string>{"note:you#1", "read:me#0", "note:you#0"}));

  // Without a chunk 0 there is nothing to compare with; chunk 1 does not stand in for it. The
  // three items after it have a chunk 0 that cannot be used, and all of them answer empty.
  store("task", "no-first", 1, blob_of({1, 0}));
  store("task", "zeros", 0, blob_of({0, 0}));
  store("task", "empty", 0, database::Blob{});
  store("task", "bad", 0, database::Blob(6));
  for (const auto* id : {"no-first", "zeros", "empty", "bad", "absent"})
    EXPECT_TRUE(find_similar_by_stored_embedding(*db, "task", id).empty()) << id;
}

TEST_F(VectorSearchTest, EveryScanSeesWritesOfOtherConnections) {
  store("note", "a", 0, blob_of({1, 0}));
  const std::vector<float> probe{1, 0};
  // This first scan matters: if vectors were kept in memory between scans, the ones after the
  // other connection's writes would return stale rows.
  ASSERT_EQ(find_similar_numpy(*db, probe).size(), 1u);
  auto other = db.connect();
  other->execute("INSERT INTO kg_embeddings (content_type, content_id, chunk_index, embedding) VALUES ('note', 'b', 0, ?)",
                 {blob_of({1, 1})});
  EXPECT_EQ(find_similar_numpy(*db, probe).size(), 2u);
  other->execute("DELETE FROM kg_embeddings WHERE content_id = 'a'");
  EXPECT_EQ(keys(find_similar_numpy(*db, probe)), (std::vector<std::string>{"note:b#0"}));
}

TEST_F(VectorSearchTest, MissingTableReachesTheCaller) {
  db->exec_script("DROP TABLE kg_embeddings");
  // Unlike a bad row, which is skipped, a failing query must not look like an empty result.
  EXPECT_ANY_THROW(find_similar_numpy(*db, std::vector<float>{1, 0}));
  EXPECT_FALSE(is_vec_available());
}

}  // namespace
}  // namespace zoral::services::search
