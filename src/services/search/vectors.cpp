// The search's vector lookups: the knowledge graph's scan picks the best rows, then the hits' keys
// and chunk texts are read by rowid in the same read snapshot.
#include "services/search/vectors.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "log/log.hpp"

namespace zoral::services::search {
namespace {

// Finds the stored embeddings closest to a probe vector, which is either passed in or read from an
// item's own row. Both public lookups only prepare a probe and a scan filter; nearest_vectors then
// runs the scan, and read_hits turns its scored rowids into hits. A probe that cannot be compared
// gives an empty list, not an error.
auto vectors_logger() { return log::get("zoral.search"); }

// Runs one query per scored row and keeps the order of `scored`.
std::vector<VectorHit> read_hits(database::Connection& connection, const std::vector<kg::ScoredRow>& scored) {
  std::vector<VectorHit> hits;
  hits.reserve(scored.size());
  for (const auto& row : scored) {
    const auto found = connection.query_one(
        "SELECT content_type, content_id, chunk_index, chunk_text FROM kg_embeddings WHERE rowid = ?", {row.rowid});
    // `found` is dereferenced unchecked, which relies on the caller's snapshot: a rowid the scan
    // just returned is still there. Outside that transaction a row could vanish between the two
    // reads.
    hits.push_back({(*found)["content_type"].as_text(), (*found)["content_id"].as_text(),
                    (*found)["chunk_index"].as_int(), row.similarity, (*found)["chunk_text"].as_optional_text()});
  }
  return hits;
}

std::vector<VectorHit> nearest_vectors(database::Connection& connection, std::span<const float> probe,
                              const kg::ScanFilter& filter, std::size_t top_k) {
  // Tested before the transaction opens, so an unusable probe or a `top_k` of 0 costs no scan.
  const auto norm = kg::comparable_norm(probe);
  if (!norm || top_k == 0) return {};
  database::ReadTransaction snapshot(connection);  // the scan and the read of its hits
  return read_hits(connection, kg::nearest_rows(connection, probe, *norm, filter, top_k));
}

}  // namespace

std::vector<VectorHit> find_similar_numpy(database::Connection& connection, std::span<const float> probe,
                                          const std::optional<std::string>& content_type, std::size_t top_k,
                                          const std::optional<std::string>& exclude_content_id) {
  return nearest_vectors(connection, probe, {content_type, exclude_content_id, std::nullopt, false}, top_k);
}

std::vector<VectorHit> find_similar_by_stored_embedding(database::Connection& connection, std::string_view content_type,
                                                        std::string_view content_id, std::size_t top_k) {
  // Chunk 0 alone stands for the item, so later chunks of a long text do not shape the probe.
  const auto row = connection.query_one(
      "SELECT embedding FROM kg_embeddings WHERE content_type = ? AND content_id = ? AND chunk_index = 0",
      {content_type, content_id});
  if (!row || !(*row)["embedding"].is_blob()) return {};
  std::vector<float> probe;
  try {
    probe = blob_to_embedding((*row)["embedding"].as_blob());
  } catch (const std::invalid_argument& e) {
    // Only a blob that does not decode is swallowed here; database errors still reach the caller.
    vectors_logger()->warn("The stored vector of {} {} cannot be a probe: {}", content_type, content_id, e.what());
    return {};
  }
  kg::ScanFilter filter{std::nullopt, std::nullopt, std::pair{std::string(content_type), std::string(content_id)}};
  return nearest_vectors(connection, probe, filter, top_k);
}

}  // namespace zoral::services::search
