// The owed-embedding table (see embedding_debts.hpp).
#include "kg/embedding_debts.hpp"

#include "utils/text.hpp"

namespace zoral::kg {

using database::Connection;

// Keeps one row per item in a debt table, where retry_count tells two states apart: 0 means the
// item is owed, above 0 is its number of failed attempts. Upserts move an item between the states,
// settling deletes the row, and the two list queries read one state each.
void owe_embedding(Connection& connection, const std::string& content_type, const std::string& content_id) {
  connection.execute(
      "INSERT INTO kg_embedding_debts (content_type, content_id) VALUES (?, ?)"
      " ON CONFLICT (content_type, content_id) DO UPDATE SET retry_count = 0, updated_at = CURRENT_TIMESTAMP",
      {content_type, content_id});
}

int count_embedding_failure(Connection& connection, const std::string& content_type, const std::string& content_id,
                            const std::string& error) {
  // Cut by code points, so a multi-byte character in the error is not split.
  const std::string kept(utils::truncate_code_points(error, MAX_EMBEDDING_ERROR_LENGTH));
  // A first failure inserts the row with 1; a later one adds to the stored count, so 2 becomes 3.
  // RETURNING yields a row on either path, which is why the result is read without a check.
  const auto row = connection.query_one(
      "INSERT INTO kg_embedding_debts (content_type, content_id, retry_count, last_error) VALUES (?, ?, 1, ?)"
      " ON CONFLICT (content_type, content_id) DO UPDATE SET retry_count = retry_count + 1,"
      " last_error = excluded.last_error, updated_at = CURRENT_TIMESTAMP RETURNING retry_count",
      {content_type, content_id, kept});
  return static_cast<int>((*row)["retry_count"].as_int());
}

void settle_embedding_debt(Connection& connection, const std::string& content_type, const std::string& content_id) {
  connection.execute("DELETE FROM kg_embedding_debts WHERE content_type = ? AND content_id = ?",
                     {content_type, content_id});
}

namespace {
std::vector<ContentKey> keys_of(const std::vector<database::Row>& rows) {
  std::vector<ContentKey> keys;
  for (const auto& row : rows) keys.push_back({row["content_type"].as_text(), row["content_id"].as_text()});
  return keys;
}
}  // namespace

// CURRENT_TIMESTAMP has whole seconds, so type and id break ties.
std::vector<ContentKey> owed_embeddings(Connection& connection, std::size_t limit) {
  return keys_of(connection.query(
      "SELECT content_type, content_id FROM kg_embedding_debts WHERE retry_count = 0"
      " ORDER BY updated_at, content_type, content_id LIMIT ?",
      {static_cast<std::int64_t>(limit)}));
}

std::vector<ContentKey> take_exhausted_embeddings(Connection& connection, int min_count, const std::string& cutoff,
                                                  std::size_t limit) {
  // Selecting and resetting in one statement keeps an item from being taken twice. The inner ORDER
  // BY decides which rows are taken, not the order they come back in.
  return keys_of(connection.query(
      "UPDATE kg_embedding_debts SET retry_count = 0, last_error = NULL, updated_at = CURRENT_TIMESTAMP"
      " WHERE (content_type, content_id) IN (SELECT content_type, content_id FROM kg_embedding_debts"
      "   WHERE retry_count >= ? AND updated_at >= ? ORDER BY updated_at, content_type, content_id LIMIT ?)"
      " RETURNING content_type, content_id",
      {min_count, cutoff, static_cast<std::int64_t>(limit)}));
}

}  // namespace zoral::kg
