// Stored embedding vectors: the byte format of kg_embeddings.embedding and the one scan that
// compares a probe with the stored rows (cosine in double precision, a bounded stable top-k).
// Shared by the graph's similarities and the search's vector lookups. Reads kg_embeddings
// through the caller's connection (and the process's copy of it, kg/vector_cache.hpp); writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "database/connection.hpp"

namespace zoral::kg {

// The dimension the graph asks of the cloud embedding endpoint, and its stored size.
inline constexpr std::size_t EMBEDDING_DIMENSIONS = 768;
inline constexpr std::size_t EMBEDDING_BYTES = EMBEDDING_DIMENSIONS * sizeof(float);

// Little-endian float32 components, no header: 4 bytes per component, each rounded to single precision.
database::Blob embedding_to_blob(std::span<const double> components);
// The components of a stored value; throws std::invalid_argument when its length is not a multiple of 4.
std::vector<float> blob_to_embedding(std::span<const std::uint8_t> bytes);
// The Euclidean norm of a vector that can be compared: nothing for a zero or non-finite one.
std::optional<double> comparable_norm(std::span<const float> vector);

// Which stored rows a scan compares with the probe.
struct ScanFilter {
  std::optional<std::string> content_type;
  std::optional<std::string> exclude_content_id;                   // of any type
  std::optional<std::pair<std::string, std::string>> exclude_item;  // (type, id)
  bool first_chunks_only = false;                                   // chunk 0 of each item
};

struct ScoredRow {
  double similarity;  // cosine
  std::int64_t rowid;
};

// The best `top_k` rows by cosine with `probe` (whose norm is `probe_norm`), best first, equal
// values in rowid order, read in one snapshot (the caller's read transaction when one is open).
// Rows without a value are passed over; rows that cannot be compared (another length, a zero
// vector, NaN or infinity) are skipped with one warning per scan.
std::vector<ScoredRow> nearest_rows(database::Connection& connection, std::span<const float> probe, double probe_norm,
                                    const ScanFilter& filter, std::size_t top_k);

}  // namespace zoral::kg
