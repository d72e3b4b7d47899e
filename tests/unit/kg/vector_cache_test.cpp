// The process's copy of the stored vectors against the plain scan of SQLite: the same rows in the
// same order with the same similarities for every filter and size of answer, on vectors that the
// copy's 8 bits cannot tell apart; and a copy that follows writes, whether another connection or
// this process's in-step update makes them.
#include "kg/vector_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "kg/vectors.hpp"
#include "support/migrated_db.hpp"

namespace zoral::kg {
namespace {

using Vector = std::vector<double>;

class VectorCacheTest : public ::testing::Test {
 protected:
  void store(const std::string& type, const std::string& id, int chunk, const database::Value& embedding) {
    db->execute(
        "INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding) VALUES (?, ?, ?, '', ?)"
        " ON CONFLICT (content_type, content_id, chunk_index) DO UPDATE SET embedding = excluded.embedding",
        {type, id, chunk, embedding});
  }
  void store(const std::string& type, const std::string& id, int chunk, const Vector& vector) {
    store(type, id, chunk, database::Value(embedding_to_blob(vector)));
  }
  Vector random_vector(double spread = 1) {
    Vector vector(EMBEDDING_DIMENSIONS);
    for (auto& component : vector) component = spread * normal_(random_);
    return vector;
  }
  // `base` with a few components moved by `step`, far less than one of the copy's 8-bit levels.
  static Vector nudged(Vector base, int seed, double step) {
    for (int i = 0; i < 5; ++i) base[(seed * 37 + i * 101) % EMBEDDING_DIMENSIONS] += step * (i + 1);
    return base;
  }

  // Clusters of near neighbours, items of several chunks and types, vectors that differ below
  // the copy's resolution, exact duplicates, and values that cannot be compared.
  void store_mixed_table() {
    const std::vector<std::string> types = {"note", "read", "find"};
    for (int item = 0; item < 150; ++item) {
      const Vector centre = random_vector();
      for (int chunk = 0; chunk <= item % 3; ++chunk) {
        Vector vector = centre;
        for (auto& component : vector) component += 0.3 * normal_(random_);
        store(types[item % 3], "item-" + std::to_string(item), chunk, vector);
      }
    }
    for (int i = 0; i < 12; ++i) store("note", "near-" + std::to_string(i), 0, nudged(near_base, i, 1e-6));
    for (int i = 0; i < 3; ++i) store("read", "twin-" + std::to_string(i), 0, near_base);
    store("note", "zeros", 0, Vector(EMBEDDING_DIMENSIONS, 0));
    store("note", "nan", 0, nudged(Vector(EMBEDDING_DIMENSIONS, 0.1), 1, std::nan("")));
    store("note", "short", 0, Vector(3, 1.0));
    store("note", "empty", 0, database::Value(database::Blob{}));
    store("note", "null", 0, nullptr);
    store("note", "tiny", 0, nudged(Vector(EMBEDDING_DIMENSIONS, 1e-42), 2, 1e-41));  // no float scale holds it
    store("note", "huge", 0, nudged(near_base, 3, 1e-6));
    db->execute("UPDATE kg_embeddings SET embedding = ? WHERE content_id = 'huge'",
                {embedding_to_blob([&] {
                  Vector huge = nudged(near_base, 3, 1e-6);
                  for (auto& component : huge) component *= 1e30;
                  return huge;
                }())});
  }

  // The answer of the plain scan: a copy is only ever used at the version token it was read at.
  std::vector<ScoredRow> scanned(std::span<const float> probe, const ScanFilter& filter, std::size_t top_k) {
    db->exec_script("SAVEPOINT plain; DROP TABLE kg_embeddings_version;");
    auto answer = nearest_rows(*db, probe, *comparable_norm(probe), filter, top_k);
    db->exec_script("ROLLBACK TO plain; RELEASE plain;");
    return answer;
  }
  std::vector<ScoredRow> nearest(std::span<const float> probe, const ScanFilter& filter, std::size_t top_k) {
    return nearest_rows(*db, probe, *comparable_norm(probe), filter, top_k);
  }
  static std::vector<float> as_probe(const Vector& vector) { return {vector.begin(), vector.end()}; }
  void expect_same_as_scan(std::span<const float> probe, const ScanFilter& filter, std::size_t top_k) {
    const auto copy = nearest(probe, filter, top_k), plain = scanned(probe, filter, top_k);
    ASSERT_EQ(copy.size(), plain.size());
    for (std::size_t i = 0; i < copy.size(); ++i) {
      EXPECT_EQ(copy[i].rowid, plain[i].rowid) << "place " << i;
      EXPECT_EQ(copy[i].similarity, plain[i].similarity) << "place " << i;  // the same bits
    }
  }

  test::MigratedDatabase db;
  std::mt19937 random_{5};
  std::normal_distribution<double> normal_;
  Vector near_base = random_vector();
};

TEST_F(VectorCacheTest, AnswersAsTheScanOfSqliteDoesForEveryFilterAndSize) {
  store_mixed_table();
  const std::vector<std::pair<std::string, ScanFilter>> filters = {
      {"none", {}},
      {"reads", {"read", std::nullopt, std::nullopt, false}},
      {"without an id", {std::nullopt, "near-0", std::nullopt, false}},
      {"without an item", {std::nullopt, std::nullopt, std::pair<std::string, std::string>{"note", "item-3"}, false}},
      {"first chunks", {std::nullopt, std::nullopt, std::nullopt, true}}};
  const std::vector<std::pair<std::string, std::vector<float>>> probes = {
      {"among the near neighbours", as_probe(nudged(near_base, 99, 2e-6))},
      {"a random direction", as_probe(random_vector())},
      {"far from everything", as_probe(random_vector(1e-3))}};
  for (const auto& [filter_name, filter] : filters)
    for (const auto& [probe_name, probe] : probes)
      for (std::size_t top_k : {1u, 5u, 16u, 1000u}) {
        SCOPED_TRACE(filter_name + ", " + probe_name + ", k " + std::to_string(top_k));
        expect_same_as_scan(probe, filter, top_k);
      }
  EXPECT_NEAR(nearest(as_probe(near_base), {}, 1).at(0).similarity, 1.0, 1e-9) << "a twin of the probe comes first";
}

TEST_F(VectorCacheTest, FollowsWhatOtherConnectionsWrite) {
  store_mixed_table();
  const auto probe = as_probe(near_base);
  expect_same_as_scan(probe, {}, 10);  // the copy is read
  auto other = db.connect();
  const auto write = [&](const std::string& sql, const database::Params& params) {
    other->execute(sql, params);
    SCOPED_TRACE(sql);
    expect_same_as_scan(probe, {}, 10);
  };
  write("INSERT INTO kg_embeddings (content_type, content_id, chunk_index, embedding) VALUES ('note', 'new', 0, ?)",
        {embedding_to_blob(near_base)});
  write("UPDATE kg_embeddings SET embedding = ? WHERE content_id = 'twin-0'", {embedding_to_blob(random_vector())});
  write("DELETE FROM kg_embeddings WHERE content_id LIKE 'near-%'", {});
  EXPECT_EQ(nearest(probe, {}, 10).size(), 10u);
}

TEST_F(VectorCacheTest, AnInStepWriteReplacesTheItemsRows) {
  store_mixed_table();
  const auto probe = as_probe(near_base);
  expect_same_as_scan(probe, {}, 10);  // the copy is read
  {
    database::Transaction transaction(*db);
    ItemVectorsWrite write(*db, "find", "item-2");  // three chunks before
    store("find", "item-2", 0, near_base);
    store("find", "item-2", 3, nudged(near_base, 7, 1e-6));
    db->execute("DELETE FROM kg_embeddings WHERE content_id = 'item-2' AND chunk_index IN (1, 2)");
    write.rows_written();
    transaction.commit();
  }
  {
    database::Transaction transaction(*db);
    ItemVectorsWrite write(*db, "find", "brand-new");
    store("find", "brand-new", 0, nudged(near_base, 8, 1e-6));
    write.rows_written();
    transaction.commit();
  }
  for (const bool first_chunks : {false, true})
    for (std::size_t top_k : {1u, 10u, 1000u}) expect_same_as_scan(probe, {.first_chunks_only = first_chunks}, top_k);
}

TEST_F(VectorCacheTest, ARolledBackWriteLeavesTheCopyAsTheTableIs) {
  store_mixed_table();
  const auto probe = as_probe(near_base);
  expect_same_as_scan(probe, {}, 10);
  {
    database::Transaction transaction(*db);
    ItemVectorsWrite write(*db, "note", "item-0");
    store("note", "item-0", 0, near_base);  // would be the best
    write.rows_written();
  }  // rolled back
  expect_same_as_scan(probe, {}, 10);
}

}  // namespace
}  // namespace zoral::kg
