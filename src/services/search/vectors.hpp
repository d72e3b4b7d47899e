// The search's two nearest-neighbour lookups over stored embedding vectors (by a probe vector, by
// an item's own chunk-0 vector), on the knowledge graph's vector format and scan. Reads
// kg_embeddings through the caller's connection (and the process's copy of it); writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/connection.hpp"
#include "kg/vectors.hpp"

namespace zoral::services::search {

using kg::blob_to_embedding;
using kg::embedding_to_blob;

// One stored chunk close to the probe.
struct VectorHit {
  std::string content_type;
  std::string content_id;
  std::int64_t chunk_index = 0;
  double similarity = 0;  // cosine, -1 to 1
  std::optional<std::string> chunk_text;
  bool operator==(const VectorHit&) const = default;
};

// At most `top_k` stored chunks by cosine similarity to `probe`, best first (equal similarities in
// row order), restricted to one content type when given and leaving out every row whose content id
// is `exclude_content_id` (of any type). A probe of norm 0 or with a non-finite component answers
// empty. Stored values that cannot be compared (bad length, another dimension, a zero vector,
// NaN or infinity) are skipped with one warning per call.
std::vector<VectorHit> find_similar_numpy(database::Connection& connection, std::span<const float> probe,
                                          const std::optional<std::string>& content_type = std::nullopt,
                                          std::size_t top_k = 10,
                                          const std::optional<std::string>& exclude_content_id = std::nullopt);

// The same scan with the item's chunk-0 vector as the probe, over every chunk of every other item.
// Empty when the item has no chunk 0, an empty one, or one that cannot be a probe.
std::vector<VectorHit> find_similar_by_stored_embedding(database::Connection& connection, std::string_view content_type,
                                                        std::string_view content_id, std::size_t top_k = 10);

// No vector-search extension is ever loaded: every search is the scan above.
constexpr bool is_vec_available() { return false; }

}  // namespace zoral::services::search
