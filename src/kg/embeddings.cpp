// Embedding an item and storing its similarities (see embeddings.hpp). The reply is checked whole
// before anything is written, and the usage, the chunks and the tail go in one transaction.
#include "kg/embeddings.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ai/proxy_client.hpp"
#include "kg/embedding_debts.hpp"
#include "kg/embedding_text.hpp"
#include "kg/state.hpp"
#include "kg/vector_cache.hpp"
#include "kg/vectors.hpp"
#include "log/log.hpp"
#include "utils/crypto.hpp"

namespace zoral::kg {
namespace {

using database::Connection;

// Brings an item's stored vectors in line with its current text, then refreshes its neighbours and
// its debt row. embed_item runs the sequence: the chunk texts are composed, those whose hash
// differs from the stored one go to the cloud in one batch, and the checked reply is written in
// one transaction. The similarities are computed from the stored chunk 0, so they must follow that
// write. The shortfall in the result then decides whether the debt is settled, kept as owed or
// left to the caller.
auto embeddings_logger() { return log::get("zoral.kg"); }

// The text pointer refers into the vector of composed chunks, which must outlive this struct and
// stay unmodified. The index is the chunk's position there and becomes chunk_index in the table.
struct ChangedChunk {
  std::int64_t index;
  std::string hash;
  const std::string* text;
};

std::vector<ChangedChunk> changed_chunks(Connection& connection, const std::string& content_type,
                                         const std::string& content_id, const std::vector<std::string>& chunks,
                                         bool from_scratch) {
  std::vector<ChangedChunk> changed;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto hash = chunk_text_hash(chunks[i]);
    // No lookup is needed here, as the stored hash would not change the outcome.
    if (from_scratch) {
      changed.push_back({static_cast<std::int64_t>(i), std::move(hash), &chunks[i]});
      continue;
    }
    const auto stored = connection.query_one(
        "SELECT text_hash FROM kg_embeddings WHERE content_type = ? AND content_id = ? AND chunk_index = ?",
        {content_type, content_id, static_cast<std::int64_t>(i)});
    // A missing row or a NULL hash counts as changed, so such a chunk is embedded again.
    if (!stored || (*stored)["text_hash"].as_optional_text() != hash)
      changed.push_back({static_cast<std::int64_t>(i), std::move(hash), &chunks[i]});
  }
  return changed;
}

// The reply's vectors, each checked to be EMBEDDING_DIMENSIONS finite numbers and no more of
// them than texts were sent; throws std::runtime_error naming the first fault.
std::vector<std::vector<double>> checked_vectors(const ai::CloudJson& reply, std::size_t texts_sent) {
  const auto embeddings = reply.find("embeddings");
  if (embeddings == reply.end() || !embeddings->is_array()) throw std::runtime_error("The reply holds no embeddings");
  // Vectors are matched to texts by position, so a surplus could not be assigned. Fewer are
  // accepted: the first ones are stored and the item ends up partial.
  if (embeddings->size() > texts_sent)
    throw std::runtime_error(fmt::format("The reply holds {} embeddings for {} texts", embeddings->size(), texts_sent));
  std::vector<std::vector<double>> vectors;
  for (const auto& embedding : *embeddings) {
    // The vector is not yet added, so the current size is this embedding's index; in the check
    // further down it is, hence the minus one there.
    if (!embedding.is_array() || embedding.size() != EMBEDDING_DIMENSIONS)
      throw std::runtime_error(fmt::format("Embedding {} is not {} numbers", vectors.size(), EMBEDDING_DIMENSIONS));
    auto& vector = vectors.emplace_back();
    vector.reserve(EMBEDDING_DIMENSIONS);
    for (const auto& component : embedding) {
      // The type is tested first because converting a non-number would itself throw. A NaN or
      // infinity would spoil later norms and cosines.
      if (!component.is_number() || !std::isfinite(component.get<double>()))
        throw std::runtime_error(fmt::format("Embedding {} holds a value that is not a finite number", vectors.size() - 1));
      vector.push_back(component.get<double>());
    }
  }
  return vectors;
}

std::int64_t tokens_used(const ai::CloudJson& reply) {
  const auto tokens = reply.find("tokens_used");
  // A missing or non-integer count is taken as 0 instead of rejecting vectors that are otherwise
  // good.
  return tokens != reply.end() && tokens->is_number_integer() ? tokens->get<std::int64_t>() : 0;
}

// The cloud's answer for the batch, or the shortfall that stands in for it.
struct Reply {
  std::vector<std::vector<double>> vectors;
  std::int64_t tokens = 0;
  EmbeddingResult failure;  // shortfall none: the reply is good
};

Reply ask_cloud(const std::string& content_type, const std::string& content_id, const std::vector<std::string>& texts) {
  Reply reply;
  const auto fail = [&](EmbeddingShortfall kind, const std::string& error) {
    embeddings_logger()->error("Embedding API error for {}/{}: {}", content_type, content_id, error);
    reply.failure = {0, 0, error, kind};
    // The reply is captured by reference, so it needs an explicit move to avoid a copy.
    return std::move(reply);
  };
  try {
    const auto answer = ai::get_proxy_client().embed_texts(texts);
    reply.vectors = checked_vectors(answer, texts.size());
    reply.tokens = tokens_used(answer);
    return reply;
  } catch (const ai::ProxyConnectionError& error) {
    // Handlers are tried in order, so this one must stay ahead of the general one. The split
    // matters to embed_item: an unreachable service leaves the item owed, without a failure to
    // count.
    return fail(EmbeddingShortfall::unreachable, error.what());
  } catch (const std::exception& error) {
    // Also receives the faults thrown by checked_vectors, so a malformed reply counts as a failed
    // attempt.
    return fail(EmbeddingShortfall::failed, error.what());
  }
}

void store_chunks(Connection& connection, const std::string& content_type, const std::string& content_id,
                  const std::vector<ChangedChunk>& sent, const Reply& reply, std::size_t chunk_count) {
  // If any write below throws, the usage record and the chunks are undone together.
  database::Transaction transaction(connection);
  record_usage(connection, reply.tokens, "embedding");
  // Opened before the first change to the item's rows and told of their completion before the
  // commit. A new write to kg_embeddings belongs between these two points.
  ItemVectorsWrite in_step(connection, content_type, content_id);
  // Runs over the vectors received, not the chunks sent. A chunk without a vector keeps its old
  // row and hash, so the next run finds it changed again.
  for (std::size_t i = 0; i < reply.vectors.size(); ++i)
    connection.execute(
        "INSERT INTO kg_embeddings (content_type, content_id, chunk_index, chunk_text, embedding, text_hash)"
        " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (content_type, content_id, chunk_index) DO UPDATE SET"
        " chunk_text = excluded.chunk_text, embedding = excluded.embedding, text_hash = excluded.text_hash,"
        " created_at = CURRENT_TIMESTAMP",
        {content_type, content_id, sent[i].index, *sent[i].text, embedding_to_blob(reply.vectors[i]), sent[i].hash});
  // The count is that of the whole item, not of the batch. An item that shrank from 5 chunks to 3
  // loses indexes 3 and 4.
  connection.execute("DELETE FROM kg_embeddings WHERE content_type = ? AND content_id = ? AND chunk_index >= ?",
                     {content_type, content_id, static_cast<std::int64_t>(chunk_count)});
  in_step.rows_written();
  transaction.commit();
}

// The item's chunk-0 vector and its norm, when it can be compared.
std::optional<std::pair<std::vector<float>, double>> first_chunk_vector(Connection& connection,
                                                                        const std::string& content_type,
                                                                        const std::string& content_id) {
  const auto row = connection.query_one(
      "SELECT embedding FROM kg_embeddings WHERE content_type = ? AND content_id = ? AND chunk_index = 0",
      {content_type, content_id});
  if (!row || !(*row)["embedding"].is_blob()) return std::nullopt;
  const auto& blob = (*row)["embedding"].as_blob();
  // The length is checked before decoding, so a blob of another size is logged and treated as no
  // vector.
  if (blob.size() != EMBEDDING_BYTES) {
    embeddings_logger()->warn("The stored vector of {}/{} has {} bytes, not {}", content_type, content_id, blob.size(), EMBEDDING_BYTES);
    return std::nullopt;
  }
  auto vector = blob_to_embedding(blob);
  const auto norm = comparable_norm(vector);
  if (!norm) return std::nullopt;
  return std::pair{std::move(vector), *norm};
}

}  // namespace

// The hashed text includes the header, so a new title or tag changes the hash of every chunk of
// the item.
std::string chunk_text_hash(const std::string& text) { return utils::sha256_hex(text).substr(0, 16); }

EmbeddingResult generate_embeddings_for_item(Connection& connection, const std::string& content_type,
                                             const std::string& content_id, bool from_scratch) {
  const auto chunks = compose_chunks(connection, content_type, content_id);
  // Nothing to embed is no shortfall, so embed_item settles the debt of such an item.
  if (chunks.empty()) return {};
  const auto changed = changed_chunks(connection, content_type, content_id, chunks, from_scratch);
  const auto unchanged = static_cast<std::int64_t>(chunks.size() - changed.size());
  // Comes before the budget test, so an unchanged item counts as done even when the budget is used
  // up.
  if (changed.empty()) return {0, unchanged, std::nullopt, EmbeddingShortfall::none};
  if (!has_budget(connection, "background")) return {0, 0, "Daily budget exhausted", EmbeddingShortfall::budget};

  // With 120 changed chunks the first 50 go now. On the next runs their hashes match, so 50 and
  // then 20 follow.
  const std::vector<ChangedChunk> sent(changed.begin(), changed.begin() + std::min(changed.size(), EMBEDDING_BATCH_SIZE));
  std::vector<std::string> texts;
  for (const auto& chunk : sent) texts.push_back(*chunk.text);
  const auto reply = ask_cloud(content_type, content_id, texts);
  if (reply.failure.shortfall != EmbeddingShortfall::none) return reply.failure;

  store_chunks(connection, content_type, content_id, sent, reply, chunks.size());
  const auto stored = static_cast<std::int64_t>(reply.vectors.size());
  // Compared with the changed chunks, not the sent ones, so a short reply and a full batch with
  // more waiting both come out as partial.
  const bool all_stored = reply.vectors.size() == changed.size();
  return {stored, unchanged, std::nullopt, all_stored ? EmbeddingShortfall::none : EmbeddingShortfall::partial};
}

std::size_t compute_similarities_for_item(Connection& connection, const std::string& content_type,
                                          const std::string& content_id, std::size_t top_k) {
  const auto probe = first_chunk_vector(connection, content_type, content_id);
  if (!probe) return 0;
  ScanFilter filter;
  filter.exclude_item = {content_type, content_id};
  filter.first_chunks_only = true;
  // The scan runs before the transaction opens, which then covers just the replacement of the
  // rows.
  const auto best = nearest_rows(connection, probe->first, probe->second, filter, top_k);
  database::Transaction transaction(connection);
  // Removes the rows where this item is the source; those naming it as a target stay. If no
  // neighbour reaches the floor, the item is left with none.
  connection.execute("DELETE FROM kg_content_similarities WHERE source_type = ? AND source_id = ?",
                     {content_type, content_id});
  std::size_t stored = 0;
  for (const auto& row : best) {
    if (row.similarity < SIMILARITY_STORAGE_FLOOR) break;  // best first: the rest are lower
    // The target's type and id are read from its row by rowid. If that row is gone since the scan,
    // nothing is inserted and the count does not grow.
    stored += connection.execute(
        "INSERT INTO kg_content_similarities (source_type, source_id, target_type, target_id, similarity)"
        " SELECT ?, ?, content_type, content_id, ? FROM kg_embeddings WHERE rowid = ?",
        {content_type, content_id, row.similarity, row.rowid});
  }
  transaction.commit();
  return stored;
}

EmbeddingResult embed_item(Connection& connection, const std::string& content_type, const std::string& content_id) {
  const auto result = generate_embeddings_for_item(connection, content_type, content_id);
  // Includes a partial result, since chunk 0 may be among the chunks written.
  if (result.stored > 0) {
    // Caught here so that an error in the similarities does not keep the debt below from being
    // updated; the vectors are already committed.
    try {
      compute_similarities_for_item(connection, content_type, content_id);
    } catch (const std::exception& error) {
      embeddings_logger()->error("Similarity computation failed for {}/{}: {}", content_type, content_id, error.what());
    }
  }
  switch (result.shortfall) {
    case EmbeddingShortfall::none:
      settle_embedding_debt(connection, content_type, content_id);
      break;
    case EmbeddingShortfall::partial:
    case EmbeddingShortfall::budget:
    case EmbeddingShortfall::unreachable:
      // Sets the count back to 0, so outages and an empty budget do not add up to an exhausted
      // item.
      owe_embedding(connection, content_type, content_id);
      break;
    // The debt row is left as it is; the caller counts the attempt, and doing so here as well
    // would count it twice.
    case EmbeddingShortfall::failed:
      break;
  }
  return result;
}

}  // namespace zoral::kg
