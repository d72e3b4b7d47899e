// Stored embeddings and content similarities: an item's changed chunks embedded through the cloud
// service (one call, one transaction), its best 20 chunk-0 neighbours recomputed, and the item's
// embedding step that the runner and the retry service share, which keeps the owed-embedding
// table. Touches kg_embeddings, kg_content_similarities, kg_embedding_debts and the budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "database/connection.hpp"

namespace zoral::kg {

inline constexpr std::size_t EMBEDDING_BATCH_SIZE = 50;
inline constexpr double SIMILARITY_STORAGE_FLOOR = 0.3;
inline constexpr std::size_t DEFAULT_TOP_K = 20;

// Why an item was left with less than all its chunks stored.
enum class EmbeddingShortfall {
  none,         // every chunk is stored
  partial,      // the reply carried fewer vectors, or more than one batch was needed: owed
  budget,       // the daily background budget is used up: owed
  unreachable,  // no reply arrived (no connection, a time-out): owed
  failed,       // the call or its reply failed: a failure to retry
};

struct EmbeddingResult {
  std::int64_t stored = 0;   // chunks written
  std::int64_t skipped = 0;  // chunks whose stored hash matched
  std::optional<std::string> error;
  EmbeddingShortfall shortfall = EmbeddingShortfall::none;
};

// The first 16 lower-case hex digits of the SHA-256 of the chunk text.
std::string chunk_text_hash(const std::string& text);

// Embeds the item's chunks whose hash changed (at most EMBEDDING_BATCH_SIZE in one call), checks
// the reply (each vector 768 finite numbers, no more vectors than texts: else nothing is stored),
// then records the usage, upserts the chunks and drops the tail beyond the chunk count in one
// transaction. A budget or cloud failure comes back as `error`, writing nothing. `from_scratch`
// embeds every chunk whatever its stored hash, so the stored chunks are replaced only once the
// new vectors are in hand.
EmbeddingResult generate_embeddings_for_item(database::Connection& connection, const std::string& content_type,
                                             const std::string& content_id, bool from_scratch = false);

// Replaces the item's stored neighbours with the best `top_k` other items whose chunk-0 cosine
// reaches SIMILARITY_STORAGE_FLOOR (equal values in scan order); commits. Answers the rows
// stored; an item without a usable chunk 0 answers 0 and changes nothing.
std::size_t compute_similarities_for_item(database::Connection& connection, const std::string& content_type,
                                          const std::string& content_id, std::size_t top_k = DEFAULT_TOP_K);

// The embedding step of one item: embeds it, settles or keeps its debt (owed after a budget,
// cloud or partial shortfall) and recomputes its similarities when something was stored (a
// failure there is logged). A failure is left to the caller, who counts and retries it.
EmbeddingResult embed_item(database::Connection& connection, const std::string& content_type,
                           const std::string& content_id);

}  // namespace zoral::kg
