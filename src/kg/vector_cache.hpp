// The process's copy of kg_embeddings for the vector scan (kg/vectors.hpp): every stored
// 768-component vector in 8 bits a component, with a bound on the cosine error that costs, so that
// a scan ranks on the copy and re-scores from the stored bytes only the rows that could still be
// among the best. The copy belongs to one version token of the table (kg_embeddings_version, which
// every change replaces in its own transaction, whatever program makes it) and serves only read
// snapshots that see that token; this process's own writes bring it in step instead of a reload.
// Memory: about 0.9 KB a stored vector (about 90 MB for 100,000), twice that while a write brings
// it in step; a table of more than kMaxCachedVectors rows is not copied and its scans read SQLite.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "kg/vectors.hpp"

namespace zoral::kg {

inline constexpr std::size_t kMaxCachedVectors = 200'000;

// The version of kg_embeddings that the connection's read snapshot sees; nothing when the
// database has no version table.
std::optional<database::Blob> embeddings_version(database::Connection& connection);

// Stored rows that a scan passed over because their value cannot be compared with the probe.
class UncomparableRows {
 public:
  void add(std::string_view content_type, std::string_view content_id, std::int64_t chunk_index);
  // One warning for the whole scan, naming the first of them.
  void warn_once() const;

 private:
  std::size_t count_ = 0;
  std::string first_;
};

// The rows of one scan that need their stored bytes read: those whose exact cosine could place
// them among the best `top_k` (ascending rowids), and the rows that cannot be compared.
struct Shortlist {
  std::vector<std::int64_t> rowids;
  UncomparableRows uncomparable;
};

// One immutable copy of the table at one version token.
class CachedVectors {
 public:
  struct Item {
    std::string content_type, content_id;
  };
  // One row as stored: for the copy of an item's rows after a write.
  struct StoredRow {
    std::int64_t rowid, chunk_index;
    database::Blob value;
  };

  // The table as the connection's read snapshot sees it (`rows` rows), at version `token`.
  static std::shared_ptr<const CachedVectors> read(database::Connection& connection, database::Blob token,
                                                   std::size_t rows);

  const database::Blob& token() const { return token_; }
  // For a probe of EMBEDDING_DIMENSIONS components whose norm is `probe_norm`.
  Shortlist shortlist(std::span<const float> probe, double probe_norm, const ScanFilter& filter,
                      std::size_t top_k) const;
  // This copy with every row of `item` replaced by `rows`, at version `token`.
  std::shared_ptr<const CachedVectors> with_item(const Item& item, const std::vector<StoredRow>& rows,
                                                 database::Blob token) const;

 private:
  struct Row {
    std::int64_t rowid;
    std::int64_t chunk_index;
    std::uint32_t item;   // index into items_
    std::uint32_t bytes;  // of the stored value; 0 for none
    bool comparable;      // EMBEDDING_BYTES of finite components, not all zero
    float weight;         // component scale / norm: the copy's cosine is weight x dot(unit probe, components)
    float error;          // at most this far from the exact cosine; infinite where the copy cannot tell
  };

  CachedVectors(database::Blob token, std::shared_ptr<const std::vector<Item>> items, std::size_t rows);
  void append(std::uint32_t item, std::int64_t rowid, std::int64_t chunk_index, std::span<const std::uint8_t> value);
  void append_copy(const CachedVectors& from, std::size_t row);

  database::Blob token_;
  std::shared_ptr<const std::vector<Item>> items_;  // shared by the copies a write makes
  std::vector<Row> rows_;
  std::vector<std::int8_t> components_;  // EMBEDDING_DIMENSIONS for each row, in row order
};

// The copy that matches the connection's read snapshot, read from it when the process holds none
// or one of another version; nothing when the table has more than kMaxCachedVectors rows or no
// version token. The caller holds one read transaction while it uses the copy with the connection.
std::shared_ptr<const CachedVectors> cached_vectors(database::Connection& connection);

// Keeps the process's copy in step with one write transaction that replaces the rows of one item.
// Made inside the open transaction before its first change to kg_embeddings; rows_written() after
// its last, which must have changed no other item's rows in between. When the transaction
// commits, a copy that was current before it takes the item's new rows instead of a reload.
class ItemVectorsWrite {
 public:
  ItemVectorsWrite(database::Connection& connection, std::string content_type, std::string content_id);
  void rows_written();

 private:
  database::Connection& connection_;
  CachedVectors::Item item_;
  std::optional<database::Blob> before_;
};

}  // namespace zoral::kg
