// The sync_metadata and sync_state row writers, the sync_state reader, the order of server times
// and the push queue's answers to whether a change of the user's waits and whether an item was
// deleted here.
#include "sync/bookkeeping.hpp"

#include "models/content_types.hpp"
#include "sync/outbox.hpp"
#include "utils/crypto.hpp"
#include "utils/json.hpp"
#include "utils/stored_time.hpp"

namespace zoral::sync {

std::strong_ordering compare_server_times(std::string_view a, std::string_view b) {
  const auto first = utils::stored_instant(a, utils::Offsetless::utc);
  const auto second = utils::stored_instant(b, utils::Offsetless::utc);
  if (first && second) return *first <=> *second;
  return a.compare(b) <=> 0;
}

void write_sync_metadata(database::Connection& connection, const std::string& content_id,
                         std::string_view content_type, std::string_view last_synced_at,
                         std::optional<std::string_view> last_pushed_at, std::optional<std::string_view> blob_hash) {
  connection.execute(
      "INSERT OR REPLACE INTO sync_metadata (content_id, content_type, last_synced_at, last_pushed_at, pending_push, "
      "blob_hash) VALUES (?, ?, ?, ?, 0, ?)",
      {content_id, content_type, last_synced_at, last_pushed_at, blob_hash});
}

bool has_waiting_local_change(database::Connection& connection, const std::string& content_id) {
  return connection
      .query_one(
          "SELECT 1 FROM sync_push_queue AS q WHERE q.content_id = ? AND q.pushed_at IS NULL"
          " AND NOT EXISTS (SELECT 1 FROM sync_push_refusals AS r"
          " WHERE r.content_id = q.content_id AND r.change_seq = q.change_seq)"
          " AND NOT EXISTS (SELECT 1 FROM sync_merged_pushes AS m"
          " WHERE m.content_id = q.content_id AND m.change_seq = q.change_seq)",
          {content_id})
      .has_value();
}

const std::string& deleted_version_hash() {
  static const std::string hash = utils::sha256_hex(utils::dump_spaced_ascii(nlohmann::ordered_json()));
  return hash;
}

bool deleted_here(database::Connection& connection, const std::string& content_id) {
  return connection
      .query_one(
          "SELECT 1 FROM sync_push_queue WHERE content_id = ?1 AND operation = ?2 AND pushed_at IS NULL"
          " UNION ALL SELECT 1 FROM sync_metadata WHERE content_id = ?1 AND blob_hash = ?3",
          {content_id, OP_DELETE, deleted_version_hash()})
      .has_value();
}

bool item_is_gone(database::Connection& connection, const std::string& content_id, std::string_view content_type) {
  const models::ContentType* type = models::find_content_type(content_type);
  if (type == &models::content_types::settings) return false;
  if (!type || !type->sync_rank) return true;
  return !connection.query_one("SELECT 1 FROM " + std::string(type->table) + " WHERE id = ?", {content_id});
}

void set_sync_state(database::Connection& connection, std::string_view key, std::string_view value) {
  connection.execute("INSERT OR REPLACE INTO sync_state (key, value) VALUES (?, ?)", {key, value});
}

std::optional<std::string> get_sync_state(database::Connection& connection, std::string_view key) {
  const auto row = connection.query_one("SELECT value FROM sync_state WHERE key = ?", {key});
  if (!row) return std::nullopt;
  return row->text("value");
}

}  // namespace zoral::sync
