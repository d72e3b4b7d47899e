// The owed-embedding table: items whose embeddings the runner still owes (no counter) and items
// whose embedding failed (their run of failed attempts and the last error). Touches
// kg_embedding_debts only; every function commits its one statement.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "database/connection.hpp"
#include "kg/search_expansion.hpp"  // ContentKey

namespace zoral::kg {

// The last failure is kept to this many code points.
inline constexpr std::size_t MAX_EMBEDDING_ERROR_LENGTH = 500;

// The item waits for the runner: a failure count it had is dropped (the cloud, the budget or the
// power state held it up, or part of it was stored; none of these is the item's failure).
void owe_embedding(database::Connection& connection, const std::string& content_type, const std::string& content_id);
// One more failed attempt with its error; answers the item's count after it.
int count_embedding_failure(database::Connection& connection, const std::string& content_type,
                            const std::string& content_id, const std::string& error);
// Everything of the item is stored: its row and counters go.
void settle_embedding_debt(database::Connection& connection, const std::string& content_type,
                           const std::string& content_id);
// Owed items without a failure, longest waiting first, at most `limit`.
std::vector<ContentKey> owed_embeddings(database::Connection& connection, std::size_t limit);
// Items whose count reached `min_count` with a failure at or after `cutoff` (UTC, YYYY-MM-DD
// HH:MM:SS), at most `limit`; each is set back to a count of 0 (owed) as it is taken.
std::vector<ContentKey> take_exhausted_embeddings(database::Connection& connection, int min_count,
                                                  const std::string& cutoff, std::size_t limit);

}  // namespace zoral::kg
