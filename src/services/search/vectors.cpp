// The vector format and the scans. A scan steps the rows once through SQLite, copies each value out
// of SQLite's page with memcpy (a blob has no alignment) and scores it in double precision into a
// bounded top-k; the hits' keys and chunk texts are read afterwards, by rowid, in the same snapshot.
#include "services/search/vectors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "log/log.hpp"

namespace zoral::services::search {
namespace {

static_assert(std::endian::native == std::endian::little, "stored vectors are little-endian float32");
static_assert(sizeof(float) == 4);

auto logger() { return log::get("zoral.search"); }

struct DotAndNorm {
  double dot = 0;
  double norm_squared = 0;  // of `stored`
};

// Eight independent lanes let the compiler vectorise the sums without reordering any one of them;
// the AVX2 clone is chosen at load time where the processor has it.
__attribute__((target_clones("avx2", "default"))) DotAndNorm dot_and_norm(const float* probe, const float* stored,
                                                                           std::size_t size) {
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

// A scored row; `ordinal` is its place in the scan, which breaks ties.
struct Scored {
  double similarity;
  std::size_t ordinal;
  std::int64_t rowid;
};

bool better(const Scored& a, const Scored& b) {
  return a.similarity > b.similarity || (a.similarity == b.similarity && a.ordinal < b.ordinal);
}

// The best `k` rows seen so far, as a heap whose front is the worst of them.
class TopK {
 public:
  explicit TopK(std::size_t k) : k_(k) { heap_.reserve(k); }

  void offer(const Scored& row) {
    if (heap_.size() < k_) {
      heap_.push_back(row);
      std::push_heap(heap_.begin(), heap_.end(), better);
    } else if (better(row, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better);
      heap_.back() = row;
      std::push_heap(heap_.begin(), heap_.end(), better);
    }
  }

  std::vector<Scored> best_first() && {
    std::sort_heap(heap_.begin(), heap_.end(), better);
    return std::move(heap_);
  }

 private:
  std::size_t k_;
  std::vector<Scored> heap_;
};

// Keeps the scan and the read of its hits in one read snapshot unless the caller already has one.
class ReadSnapshot {
 public:
  explicit ReadSnapshot(database::Connection& connection) : connection_(connection), own_(!connection.in_transaction()) {
    if (own_) connection_.exec_script("BEGIN");
  }
  ~ReadSnapshot() {
    if (!own_) return;
    try {
      connection_.exec_script("COMMIT");
    } catch (const std::exception& e) {
      logger()->warn("Ending the read of stored vectors failed: {}", e.what());
    }
  }
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;

 private:
  database::Connection& connection_;
  bool own_;
};

// Which rows one scan compares.
struct ScanFilter {
  std::optional<std::string> content_type;
  std::optional<std::string> exclude_content_id;
  std::optional<std::pair<std::string, std::string>> exclude_item;  // (type, id)
};

constexpr std::string_view kScanSql =
    "SELECT rowid, embedding, content_type, content_id, chunk_index FROM kg_embeddings"
    " WHERE (?1 IS NULL OR content_type = ?1) AND (?2 IS NULL OR content_id <> ?2)"
    " AND NOT (content_type IS ?3 AND content_id IS ?4)";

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

std::vector<Scored> scan(database::Connection& connection, std::span<const float> probe, double probe_norm,
                         const ScanFilter& filter, std::size_t top_k) {
  const std::size_t expected_bytes = probe.size() * sizeof(float);
  std::vector<float> stored(probe.size());
  TopK best(top_k);
  BadRows bad;
  std::size_t ordinal = 0;
  const database::Params params = {filter.content_type, filter.exclude_content_id,
                                   filter.exclude_item ? database::Value(filter.exclude_item->first) : database::Value(),
                                   filter.exclude_item ? database::Value(filter.exclude_item->second) : database::Value()};
  connection.for_each_row(kScanSql, params, [&](const database::RowView& row) {
    const auto value = row.blob(1);
    ++ordinal;
    if (value.empty()) return;
    if (value.size() != expected_bytes) return bad.add(row);
    std::memcpy(stored.data(), value.data(), value.size());
    const auto sums = dot_and_norm(probe.data(), stored.data(), stored.size());
    if (!std::isfinite(sums.dot) || !std::isfinite(sums.norm_squared)) return bad.add(row);
    if (sums.norm_squared == 0) return;
    best.offer({sums.dot / (probe_norm * std::sqrt(sums.norm_squared)), ordinal, row.integer(0)});
  });
  bad.warn_once();
  return std::move(best).best_first();
}

std::vector<VectorHit> read_hits(database::Connection& connection, const std::vector<Scored>& scored) {
  std::vector<VectorHit> hits;
  hits.reserve(scored.size());
  for (const auto& row : scored) {
    const auto found = connection.query_one(
        "SELECT content_type, content_id, chunk_index, chunk_text FROM kg_embeddings WHERE rowid = ?", {row.rowid});
    hits.push_back({(*found)["content_type"].as_text(), (*found)["content_id"].as_text(),
                    (*found)["chunk_index"].as_int(), row.similarity, (*found)["chunk_text"].as_optional_text()});
  }
  return hits;
}

// The Euclidean norm of a usable probe: nothing for a zero or non-finite one.
std::optional<double> probe_norm(std::span<const float> probe) {
  double squares = 0;
  for (float component : probe) squares += static_cast<double>(component) * component;
  if (!std::isfinite(squares) || squares == 0) return std::nullopt;
  return std::sqrt(squares);
}

std::vector<VectorHit> search(database::Connection& connection, std::span<const float> probe, const ScanFilter& filter,
                              std::size_t top_k) {
  const auto norm = probe_norm(probe);
  if (!norm || top_k == 0) return {};
  ReadSnapshot snapshot(connection);
  return read_hits(connection, scan(connection, probe, *norm, filter, top_k));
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

std::vector<VectorHit> find_similar_numpy(database::Connection& connection, std::span<const float> probe,
                                          const std::optional<std::string>& content_type, std::size_t top_k,
                                          const std::optional<std::string>& exclude_content_id) {
  return search(connection, probe, {content_type, exclude_content_id, std::nullopt}, top_k);
}

std::vector<VectorHit> find_similar_by_stored_embedding(database::Connection& connection, std::string_view content_type,
                                                        std::string_view content_id, std::size_t top_k) {
  const auto row = connection.query_one(
      "SELECT embedding FROM kg_embeddings WHERE content_type = ? AND content_id = ? AND chunk_index = 0",
      {content_type, content_id});
  if (!row || !(*row)["embedding"].is_blob()) return {};
  std::vector<float> probe;
  try {
    probe = blob_to_embedding((*row)["embedding"].as_blob());
  } catch (const std::invalid_argument& e) {
    logger()->warn("The stored vector of {} {} cannot be a probe: {}", content_type, content_id, e.what());
    return {};
  }
  ScanFilter filter{std::nullopt, std::nullopt, std::pair{std::string(content_type), std::string(content_id)}};
  return search(connection, probe, filter, top_k);
}

}  // namespace zoral::services::search
