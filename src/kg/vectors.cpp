// The vector format and the scan. The scan steps the rows once through SQLite, copies each value
// out of SQLite's page with memcpy (a blob has no alignment) and scores it in double precision
// into a bounded top-k.
#include "kg/vectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "log/log.hpp"

namespace zoral::kg {
namespace {

static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian float32");
static_assert(sizeof(float) == 4);

auto logger() { return log::get("zoral.kg"); }

struct DotAndNorm {
  double dot = 0;
  double norm_squared = 0;  // of `stored`
};

// The AVX2 clone is chosen at load time, by a resolver the loader runs before any other code of the
// program. GCC's ThreadSanitizer instruments that resolver too, and it then crashes the program
// before the sanitizer's runtime is up, so that build keeps the default code only.
#if defined(__SANITIZE_THREAD__)
#define ZORAL_VECTOR_CLONES
#else
#define ZORAL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif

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
  return a.similarity > b.similarity || (a.similarity == b.similarity && a.ordinal < b.ordinal);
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

// Rows skipped because their value cannot be compared with the probe.
class BadRows {
 public:
  void add(const database::RowView& row) {
    if (count_++ == 0) first_ = fmt::format("{} {} chunk {}", row.text(2), row.text(3), row.integer(4));
  }
  void warn_once() const {
    if (count_ > 0) logger()->warn("Skipped {} stored vectors that cannot be compared; the first is {}", count_, first_);
  }

 private:
  std::size_t count_ = 0;
  std::string first_;
};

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
  const std::size_t expected_bytes = probe.size() * sizeof(float);
  std::vector<float> stored(probe.size());
  TopK best(top_k);
  BadRows bad;
  std::size_t ordinal = 0;
  const database::Params params = {filter.content_type, filter.exclude_content_id,
                                   filter.exclude_item ? database::Value(filter.exclude_item->first) : database::Value(),
                                   filter.exclude_item ? database::Value(filter.exclude_item->second) : database::Value()};
  connection.for_each_row(filter.first_chunks_only ? kFirstChunkScanSql : kScanSql, params,
                          [&](const database::RowView& row) {
                            const auto value = row.blob(1);
                            ++ordinal;
                            if (value.empty()) return;  // no vector stored
                            if (value.size() != expected_bytes) return bad.add(row);
                            std::memcpy(stored.data(), value.data(), value.size());
                            const auto sums = dot_and_norm(probe.data(), stored.data(), stored.size());
                            if (!std::isfinite(sums.dot) || !std::isfinite(sums.norm_squared) ||
                                sums.norm_squared == 0)
                              return bad.add(row);
                            best.offer({sums.dot / (probe_norm * std::sqrt(sums.norm_squared)), ordinal, row.integer(0)});
                          });
  bad.warn_once();
  return std::move(best).best_first();
}

}  // namespace zoral::kg
