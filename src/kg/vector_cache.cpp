// The copy of kg_embeddings: how a stored vector becomes 8-bit components with an error bound, the
// shortlist a scan takes from the copy, and the one process-wide copy with its loads and updates.
//
// Why the shortlist holds every row of the best k: with s a stored vector, f its component scale
// and q its 8-bit components, s = f q + e, and for a probe p of norm 1 the exact cosine
// dot(p, s) / |s| differs from weight x dot(p, q) (weight = f / |s|) by dot(p, e) / |s|, at most
// |e| / |s| (Cauchy-Schwarz); the row's `error` adds to that a slack far above the rounding of the
// float sums. So each row's exact cosine lies in [copy - error, copy + error]. If T is the k-th
// highest lower end, at least k rows have an exact cosine of T or more, so no row whose upper end
// is below T can be among the best k; every row at or above T is re-scored exactly.
#include "kg/vector_cache.hpp"

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_map>

#include "kg/vector_clones.hpp"
#include "log/log.hpp"
#include "runtime/thread_annotations.hpp"

namespace zoral::kg {
namespace {

auto vector_cache_logger() { return log::get("zoral.kg"); }

constexpr float kLevels = 127;
// Far above the float rounding of the copy's sums (about 1e-5 for 768 components), and of the
// weight and error stored as floats.
constexpr double kArithmeticSlack = 1e-4;
constexpr float kUnbounded = std::numeric_limits<float>::infinity();

// dot(unit probe, 8-bit components) in float: 32 lanes, which the compiler turns into four sums of
// eight, each lane adding EMBEDDING_DIMENSIONS / 32 products before the lanes are added up.
ZORAL_VECTOR_CLONES float copy_dot(const float* unit_probe, const std::int8_t* components) {
  constexpr std::size_t kLanes = 32;
  float lanes[kLanes] = {};
  for (std::size_t i = 0; i < EMBEDDING_DIMENSIONS; i += kLanes)
    for (std::size_t lane = 0; lane < kLanes; ++lane)
      lanes[lane] += unit_probe[i + lane] * static_cast<float>(static_cast<std::int32_t>(components[i + lane]));
  float sum = 0;
  for (float lane : lanes) sum += lane;
  return sum;
}
static_assert(EMBEDDING_DIMENSIONS % 32 == 0);

// The loops of the 8-bit form, each written so that the compiler vectorises it.
ZORAL_VECTOR_CLONES double squared_norm(const float* vector) {
  constexpr std::size_t kLanes = 8;
  double lanes[kLanes] = {};
  for (std::size_t i = 0; i < EMBEDDING_DIMENSIONS; i += kLanes)
    for (std::size_t lane = 0; lane < kLanes; ++lane) lanes[lane] += static_cast<double>(vector[i + lane]) * vector[i + lane];
  double sum = 0;
  for (double lane : lanes) sum += lane;
  return sum;
}

// The nearest level of each component, with `inverse` = 1 / scale.
ZORAL_VECTOR_CLONES void to_levels(const float* vector, float inverse, std::int8_t* levels) {
  constexpr auto kTop = static_cast<std::int32_t>(kLevels);
  for (std::size_t i = 0; i < EMBEDDING_DIMENSIONS; ++i) {
    const float scaled = vector[i] * inverse;
    const auto level = static_cast<std::int32_t>(scaled + std::copysign(0.5F, scaled));
    levels[i] = static_cast<std::int8_t>(std::min(kTop, std::max(-kTop, level)));
  }
}

// |vector - scale x levels|^2
ZORAL_VECTOR_CLONES double squared_error(const float* vector, float scale,
                                                                        const std::int8_t* levels) {
  constexpr std::size_t kLanes = 8;
  double lanes[kLanes] = {};
  for (std::size_t i = 0; i < EMBEDDING_DIMENSIONS; i += kLanes)
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      const double error = vector[i + lane] - static_cast<double>(scale) * static_cast<std::int32_t>(levels[i + lane]);
      lanes[lane] += error * error;
    }
  double sum = 0;
  for (double lane : lanes) sum += lane;
  return sum;
}

// The 8-bit form of a stored value of EMBEDDING_BYTES, into `components`; its weight and error
// bound. Nothing for a value that cannot be compared (a zero vector, NaN or infinity). A value whose
// scale a float cannot hold gets an infinite error, so that every scan re-scores it from its bytes.
// Any level would do for a component, as the bound takes the error of the ones chosen.
struct Quantised {
  float weight, error;
};
std::optional<Quantised> quantise(std::span<const std::uint8_t> value, std::int8_t* components) {
  float stored[EMBEDDING_DIMENSIONS];
  std::memcpy(stored, value.data(), EMBEDDING_BYTES);
  const double norm_squared = squared_norm(stored);
  if (!std::isfinite(norm_squared) || norm_squared == 0) return std::nullopt;
  float peak = 0;
  for (float component : stored) peak = std::max(peak, std::fabs(component));
  const float scale = peak / kLevels;
  const double norm = std::sqrt(norm_squared);
  const auto weight = static_cast<float>(scale / norm);
  if (!std::isnormal(scale) || !std::isnormal(weight)) return Quantised{0, kUnbounded};
  to_levels(stored, 1 / scale, components);
  return Quantised{weight, static_cast<float>(std::sqrt(squared_error(stored, scale, components)) / norm +
                                              kArithmeticSlack)};
}

// Which items a scan compares, by the filter's item rules.
std::vector<bool> items_in_scan(const std::vector<CachedVectors::Item>& items, const ScanFilter& filter) {
  std::vector<bool> in_scan(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    in_scan[i] = !(filter.content_type && item.content_type != *filter.content_type) &&
                 !(filter.exclude_content_id && item.content_id == *filter.exclude_content_id) &&
                 !(filter.exclude_item && item.content_type == filter.exclude_item->first &&
                   item.content_id == filter.exclude_item->second);
  }
  return in_scan;
}

// The k-th highest of the values offered so far; minus infinity until k have been offered.
class KthHighest {
 public:
  explicit KthHighest(std::size_t k) : k_(k) {}
  void offer(double value) {
    if (lowest_.size() < k_) {
      lowest_.push(value);
    } else if (value > lowest_.top()) {
      lowest_.pop();
      lowest_.push(value);
    }
  }
  double value() const {
    return lowest_.size() < k_ ? -std::numeric_limits<double>::infinity() : lowest_.top();
  }

 private:
  std::size_t k_;
  std::priority_queue<double, std::vector<double>, std::greater<>> lowest_;
};

}  // namespace

CachedVectors::CachedVectors(database::Blob token, std::shared_ptr<const std::vector<Item>> items, std::size_t rows)
    : token_(std::move(token)), items_(std::move(items)) {
  rows_.reserve(rows);
  components_.reserve(rows * EMBEDDING_DIMENSIONS);
}

void CachedVectors::append(std::uint32_t item, std::int64_t rowid, std::int64_t chunk_index,
                           std::span<const std::uint8_t> value) {
  const auto offset = components_.size();
  components_.resize(offset + EMBEDDING_DIMENSIONS);
  const auto quantised =
      value.size() == EMBEDDING_BYTES ? quantise(value, components_.data() + offset) : std::nullopt;
  rows_.push_back({rowid, chunk_index, item, static_cast<std::uint32_t>(value.size()), quantised.has_value(),
                   quantised ? quantised->weight : 0, quantised ? quantised->error : kUnbounded});
}

void CachedVectors::append_copy(const CachedVectors& from, std::size_t row) {
  const auto* components = from.components_.data() + row * EMBEDDING_DIMENSIONS;
  components_.insert(components_.end(), components, components + EMBEDDING_DIMENSIONS);
  rows_.push_back(from.rows_[row]);
}

std::optional<database::Blob> embeddings_version(database::Connection& connection) {
  std::optional<database::Blob> token;
  try {
    connection.for_each_row("SELECT token FROM kg_embeddings_version WHERE id = 1", {},
                            [&](const database::RowView& row) {
                              const auto value = row.blob(0);
                              token.emplace(value.begin(), value.end());
                            });
  } catch (const SQLite::Exception&) {
    return std::nullopt;  // a database from before the version table
  }
  return token;
}

void UncomparableRows::add(std::string_view content_type, std::string_view content_id, std::int64_t chunk_index) {
  if (count_++ == 0) first_ = fmt::format("{} {} chunk {}", content_type, content_id, chunk_index);
}

void UncomparableRows::warn_once() const {
  if (count_ > 0) vector_cache_logger()->warn("Skipped {} stored vectors that cannot be compared; the first is {}", count_, first_);
}

std::shared_ptr<const CachedVectors> CachedVectors::read(database::Connection& connection, database::Blob token,
                                                         std::size_t rows) {
  auto items = std::make_shared<std::vector<Item>>();
  std::shared_ptr<CachedVectors> copy(new CachedVectors(std::move(token), items, rows));
  std::unordered_map<std::string, std::uint32_t> item_index;  // "type\nid" -> place in items
  connection.for_each_row(
      "SELECT rowid, content_type, content_id, chunk_index, embedding FROM kg_embeddings", {},
      [&](const database::RowView& row) {
        const auto [found, added] = item_index.try_emplace(fmt::format("{}\n{}", row.text(1), row.text(2)),
                                                           static_cast<std::uint32_t>(items->size()));
        if (added) items->push_back({std::string(row.text(1)), std::string(row.text(2))});
        copy->append(found->second, row.integer(0), row.integer(3), row.blob(4));
      });
  return copy;
}

Shortlist CachedVectors::shortlist(std::span<const float> probe, double probe_norm, const ScanFilter& filter,
                                   std::size_t top_k) const {
  std::vector<float> unit_probe(probe.begin(), probe.end());
  for (auto& component : unit_probe) component = static_cast<float>(component / probe_norm);
  const auto in_scan = items_in_scan(*items_, filter);
  Shortlist shortlist;
  KthHighest threshold(top_k);
  std::vector<std::pair<double, std::int64_t>> upper_ends;  // of rows at or above the threshold so far
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    if (!in_scan[row.item] || (filter.first_chunks_only && row.chunk_index != 0) || row.bytes == 0) continue;
    if (!row.comparable) {
      const Item& item = (*items_)[row.item];
      shortlist.uncomparable.add(item.content_type, item.content_id, row.chunk_index);
      continue;
    }
    const double cosine = row.weight * copy_dot(unit_probe.data(), components_.data() + i * EMBEDDING_DIMENSIONS);
    threshold.offer(cosine - row.error);
    if (cosine + row.error >= threshold.value()) upper_ends.emplace_back(cosine + row.error, row.rowid);
  }
  for (const auto& [upper, rowid] : upper_ends)
    if (upper >= threshold.value()) shortlist.rowids.push_back(rowid);
  std::sort(shortlist.rowids.begin(), shortlist.rowids.end());
  return shortlist;
}

std::shared_ptr<const CachedVectors> CachedVectors::with_item(const Item& item, const std::vector<StoredRow>& rows,
                                                              database::Blob token) const {
  const auto found = std::find_if(items_->begin(), items_->end(), [&](const Item& known) {
    return known.content_type == item.content_type && known.content_id == item.content_id;
  });
  const auto index = static_cast<std::uint32_t>(found - items_->begin());
  auto items = items_;
  if (found == items_->end()) {
    auto extended = std::make_shared<std::vector<Item>>(*items_);
    extended->push_back(item);
    items = std::move(extended);
  }
  std::shared_ptr<CachedVectors> copy(new CachedVectors(std::move(token), std::move(items), rows_.size() + rows.size()));
  for (std::size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].item != index) copy->append_copy(*this, i);
  for (const auto& row : rows) copy->append(index, row.rowid, row.chunk_index, row.value);
  return copy;
}

namespace {

// The one copy of this process. Readers take it under a short lock; loads take turns, so that
// readers of one version wait for one load instead of each reading the table.
class ProcessCopy {
 public:
  std::shared_ptr<const CachedVectors> for_snapshot(database::Connection& connection) {
    const auto token = embeddings_version(connection);
    if (!token) return nullptr;
    if (auto copy = current_at(*token)) return copy;
    runtime::MutexLock loading(loading_);
    if (auto copy = current_at(*token)) return copy;
    const auto rows = connection.query_one("SELECT COUNT(*) AS n FROM kg_embeddings");
    const auto count = static_cast<std::size_t>((*rows)["n"].as_int());
    if (count > kMaxCachedVectors) return nullptr;
    auto copy = CachedVectors::read(connection, *token, count);
    install(copy);
    return copy;
  }

  // Replaces the copy at `before` by `next` (built from it by `make`); a copy of another version stays.
  void step(const database::Blob& before,
            const std::function<std::shared_ptr<const CachedVectors>(const CachedVectors&)>& make) {
    runtime::MutexLock loading(loading_);
    const auto copy = current_at(before);
    if (copy) install(make(*copy));
  }

 private:
  std::shared_ptr<const CachedVectors> current_at(const database::Blob& token) ZORAL_EXCLUDES(mutex_) {
    runtime::MutexLock lock(mutex_);
    return current_ && current_->token() == token ? current_ : nullptr;
  }
  void install(std::shared_ptr<const CachedVectors> copy) ZORAL_EXCLUDES(mutex_) {
    runtime::MutexLock lock(mutex_);
    current_ = std::move(copy);
  }

  runtime::Mutex loading_ ZORAL_ACQUIRED_BEFORE(mutex_);  // one load or step at a time; guards no member
  runtime::Mutex mutex_;
  std::shared_ptr<const CachedVectors> current_ ZORAL_GUARDED_BY(mutex_);
};

ProcessCopy& process_copy() {
  static ProcessCopy copy;
  return copy;
}

}  // namespace

std::shared_ptr<const CachedVectors> cached_vectors(database::Connection& connection) {
  return process_copy().for_snapshot(connection);
}

ItemVectorsWrite::ItemVectorsWrite(database::Connection& connection, std::string content_type, std::string content_id)
    : connection_(connection), item_{std::move(content_type), std::move(content_id)}, before_(embeddings_version(connection)) {}

void ItemVectorsWrite::rows_written() {
  const auto after = embeddings_version(connection_);
  if (!before_ || !after) return;
  std::vector<CachedVectors::StoredRow> rows;
  connection_.for_each_row(
      "SELECT rowid, chunk_index, embedding FROM kg_embeddings WHERE content_type = ? AND content_id = ?",
      {item_.content_type, item_.content_id}, [&](const database::RowView& row) {
        const auto value = row.blob(2);
        rows.push_back({row.integer(0), row.integer(1), database::Blob(value.begin(), value.end())});
      });
  connection_.after_commit([before = *before_, after = *after, item = item_, rows = std::move(rows)] {
    process_copy().step(before, [&](const CachedVectors& copy) { return copy.with_item(item, rows, after); });
  });
}

}  // namespace zoral::kg
