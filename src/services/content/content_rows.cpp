// Live rows, the favourite toggle, soft deletion (each in one transaction where it writes), days
// with content, and the enrichment hand-off.
// Writes only the given table and, through the callback, its full-text index.
#include "services/content/content_rows.hpp"

#include <exception>

#include "log/log.hpp"
#include "services/content/enrichment_schedule.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {

// The presence of a row is the answer, so no column is read. A table name cannot be a bound
// parameter, which is why it is concatenated and must be the caller's literal, while the id is
// bound.
bool is_live(database::Connection& connection, std::string_view table, const std::string& id) {
  return connection.query_one("SELECT 1 FROM " + std::string(table) + " WHERE id = ? AND is_deleted = 0", {id})
      .has_value();
}

std::optional<database::Row> live_row(database::Connection& connection, std::string_view table, const std::string& id) {
  return connection.query_one("SELECT * FROM " + std::string(table) + " WHERE id = ? AND is_deleted = 0", {id});
}

// A flag of 0 becomes 1 and anything else becomes 0; that includes null, which does not match WHEN
// 0. The result comes from the number of rows the update changed, so a missing id and a deleted
// row both give false.
bool toggle_favorite(database::Connection& connection, std::string_view table, const std::string& id) {
  database::Transaction transaction(connection);
  const int changed = connection.execute("UPDATE " + std::string(table) +
                                             " SET is_favorite = CASE is_favorite WHEN 0 THEN 1 ELSE 0 END"
                                             " WHERE id = ? AND is_deleted = 0",
                                         {id});
  transaction.commit();
  return changed > 0;
}

// The mark and the removal of the index entry commit together: if delete_fts throws, the row stays
// live and still indexed. Deleting the same id again finds no live row and returns false, so the
// first deleted_at is kept.
bool soft_delete(database::Connection& connection, std::string_view table, const std::string& id,
                 FtsDelete delete_fts) {
  const std::string name(table);
  database::Transaction transaction(connection);
  // The index entry is addressed by rowid, not by the text id, so the rowid is fetched before
  // anything is written.
  const auto row = connection.query_one("SELECT rowid FROM " + name + " WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return false;
  connection.execute("UPDATE " + name + " SET is_deleted = 1, deleted_at = ? WHERE id = ?", {utils::now_iso(), id});
  delete_fts(connection, (*row)["rowid"].as_int());
  transaction.commit();
  return true;
}

// DISTINCT compares the values as they stand, so date_column has to yield the bare day for several
// items of one day to become one entry.
std::vector<std::string> dates_with_content(database::Connection& connection, std::string_view table,
                                            std::string_view date_column, std::string_view condition,
                                            const std::optional<std::string>& folder_id, std::int64_t limit) {
  // The values must be added in the order of their placeholders: the folder first, when there is
  // one, and the limit last. A folder "f1" with a limit of 30 binds "f1" and 30 to "folder_id = ?"
  // and "LIMIT ?". For the same reason `condition` must hold no "?" of its own, and where.sql,
  // which begins with " AND ", must follow another condition.
  SqlConditions where;
  where.add_if("folder_id = ?", folder_id && !folder_id->empty() ? folder_id : std::nullopt);
  where.params.emplace_back(limit);
  const std::string column(date_column);
  const std::string sql = "SELECT DISTINCT " + column + " AS day FROM " + std::string(table) + " WHERE is_deleted = 0 AND " +
                          column + " IS NOT NULL AND " + std::string(condition) + where.sql + " ORDER BY day DESC LIMIT ?";
  std::vector<std::string> dates;
  for (const auto& row : connection.query(sql, where.params)) dates.push_back(row["day"].as_text());
  return dates;
}

// Takes one shared pointer and uses it for the whole call, so the scheduler stays alive even if
// another thread replaces it in the meantime.
void request_enrichment(const std::string& content_id, std::string_view content_type, std::chrono::seconds delay) {
  auto logger = log::get("zoral.services.content");
  auto enrichment = get_enrichment_service();
  if (!enrichment) {
    logger->debug("No enrichment service; {} {} is not enriched", content_type, content_id);
    return;
  }
  try {
    enrichment->schedule_enrichment(content_id, content_type, delay);
  } catch (const std::exception& error) {
    logger->warn("Failed to schedule {} enrichment: {}", content_type, error.what());
  }
}

}  // namespace zoral::services::content
