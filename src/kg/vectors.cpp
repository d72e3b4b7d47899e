// The vector format and the scan. A probe of the graph's dimension ranks on the process's copy of
// the table (kg/vector_cache.hpp) and re-scores its shortlist from the stored bytes; any other
// probe, or a table too large to copy, steps every row once through SQLite. Both copy each value
// out of SQLite's page with memcpy (a blob has no alignment) and score it in double precision into
// a bounded top-k.
#include "kg/vectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "kg/vector_cache.hpp"
#include "kg/vector_clones.hpp"

namespace zoral::kg {
namespace {

static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian float32");
static_assert(sizeof(float) == 4);

struct DotAndNorm {
  double dot = 0;
  double norm_squared = 0;  // of `stored`
};

// Eight independent lanes let the compiler vectorise the sums without reordering any one of them;
// the AVX2 clone runs where the processor has it.
ZORAL_VECTOR_CLONES DotAndNorm dot_and_norm(const float* probe, const float* stored, std::size_t size) {
  constexpr std::size_t kLanes = 8;
  double dot[kLanes] = {}, norm[kLanes] = {};
  std::size_t i = 0;
  for (; i + kLanes <= size; i += kLanes)
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double p = probe[i + lane], s = stored[i + lane];
      dot[lane] += p * s;
      norm[lane] += s * s;
    }
  DotAndNorm sums;
  for (; i < size; ++i) {
    sums.dot += static_cast<double>(probe[i]) * stored[i];
    sums.norm_squared += static_cast<double>(stored[i]) * stored[i];
  }
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    sums.dot += dot[lane];
    sums.norm_squared += norm[lane];
  }
  return sums;
}

bool better(const ScoredRow& a, const ScoredRow& b) {
  return a.similarity > b.similarity || (a.similarity == b.similarity && a.rowid < b.rowid);
}

// The best `k` rows seen so far, as a heap whose front is the worst of them.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(const ScoredRow& row) {
    if (heap_.size() < k_) {
      heap_.push_back(row);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(row, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = row;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  std::vector<ScoredRow> best_first() && {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<ScoredRow> heap_;
};

constexpr std::string_view kScanSql =
    "SELECT rowid, embedding, content_type, content_id, chunk_index FROM kg_embeddings"
    " WHERE (?1 IS NULL OR content_type = ?1)"
    " AND (?2 IS NULL OR content_id <> ?2) AND NOT (content_type IS ?3 AND content_id IS ?4)";
// The literal chunk index lets the planner scan the chunk index instead of the table.
constexpr std::string_view kFirstChunkScanSql =
    "SELECT rowid, embedding, content_type, content_id, chunk_index FROM kg_embeddings"
    " WHERE chunk_index = 0 AND (?1 IS NULL OR content_type = ?1)"
    " AND (?2 IS NULL OR content_id <> ?2) AND NOT (content_type IS ?3 AND content_id IS ?4)";

// The cosine of one stored value with the probe; nothing when it cannot be compared with it
// (another length, a zero vector, NaN or infinity). `stored` is scratch of the probe's size.
std::optional<double> cosine(std::span<const float> probe, double probe_norm, std::span<const std::uint8_t> value,
                             std::vector<float>& stored) {
  if (value.size() != probe.size() * sizeof(float)) return std::nullopt;
  std::memcpy(stored.data(), value.data(), value.size());
  const auto sums = dot_and_norm(probe.data(), stored.data(), stored.size());
  if (!std::isfinite(sums.dot) || !std::isfinite(sums.norm_squared) || sums.norm_squared == 0) return std::nullopt;
  return sums.dot / (probe_norm * std::sqrt(sums.norm_squared));
}

std::vector<ScoredRow> scan_table(database::Connection& connection, std::span<const float> probe, double probe_norm,
                                  const ScanFilter& filter, std::size_t top_k) {
  std::vector<float> stored(probe.size());
  TopK best(top_k);
  UncomparableRows uncomparable;
  const database::Params params = {filter.content_type, filter.exclude_content_id,
                                   filter.exclude_item ? database::Value(filter.exclude_item->first) : database::Value(),
                                   filter.exclude_item ? database::Value(filter.exclude_item->second) : database::Value()};
  connection.for_each_row(filter.first_chunks_only ? kFirstChunkScanSql : kScanSql, params,
                          [&](const database::RowView& row) {
                            const auto value = row.blob(1);
                            if (value.empty()) return;  // no vector stored
                            const auto similarity = cosine(probe, probe_norm, value, stored);
                            if (!similarity) return uncomparable.add(row.text(2), row.text(3), row.integer(4));
                            best.offer({*similarity, row.integer(0)});
                          });
  uncomparable.warn_once();
  return std::move(best).best_first();
}

// The shortlist's rows scored from their stored bytes; nothing when one of them no longer reads as
// the copy has it (a change that did not replace the version token).
std::optional<std::vector<ScoredRow>> rescore(database::Connection& connection, std::span<const float> probe,
                                              double probe_norm, const Shortlist& shortlist, std::size_t top_k) {
  std::vector<float> stored(probe.size());
  TopK best(top_k);
  for (const auto rowid : shortlist.rowids) {
    std::optional<double> similarity;
    connection.for_each_row("SELECT embedding FROM kg_embeddings WHERE rowid = ?", {rowid},
                            [&](const database::RowView& row) { similarity = cosine(probe, probe_norm, row.blob(0), stored); });
    if (!similarity) return std::nullopt;
    best.offer({*similarity, rowid});
  }
  shortlist.uncomparable.warn_once();
  return std::move(best).best_first();
}

}  // namespace

database::Blob embedding_to_blob(std::span<const double> components) {
  database::Blob bytes(components.size() * sizeof(float));
  for (std::size_t i = 0; i < components.size(); ++i) {
    const auto component = static_cast<float>(components[i]);
    std::memcpy(bytes.data() + i * sizeof(float), &component, sizeof(float));
  }
  return bytes;
}

std::vector<float> blob_to_embedding(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % sizeof(float) != 0)
    throw std::invalid_argument(fmt::format("A stored vector of {} bytes is not a whole number of components", bytes.size()));
  std::vector<float> components(bytes.size() / sizeof(float));
  if (!bytes.empty()) std::memcpy(components.data(), bytes.data(), bytes.size());
  return components;
}

std::optional<double> comparable_norm(std::span<const float> vector) {
  double squares = 0;
  for (float component : vector) squares += static_cast<double>(component) * component;
  if (!std::isfinite(squares) || squares == 0) return std::nullopt;
  return std::sqrt(squares);
}

std::vector<ScoredRow> nearest_rows(database::Connection& connection, std::span<const float> probe, double probe_norm,
                                    const ScanFilter& filter, std::size_t top_k) {
  database::ReadTransaction snapshot(connection);
  if (probe.size() == EMBEDDING_DIMENSIONS)
    if (const auto copy = cached_vectors(connection))
      if (auto best = rescore(connection, probe, probe_norm, copy->shortlist(probe, probe_norm, filter, top_k), top_k))
        return std::move(*best);
  return scan_table(connection, probe, probe_norm, filter, top_k);
}

}  // namespace zoral::kg
