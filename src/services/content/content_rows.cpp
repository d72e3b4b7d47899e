// Soft deletion in one transaction, and the enrichment hand-off.
// Writes only the given table and, through the callback, its full-text index.
#include "services/content/content_rows.hpp"

#include <exception>

#include "log/log.hpp"
#include "services/content/enrichment_schedule.hpp"
#include "utils/timezone.hpp"

namespace zoral::services::content {

bool soft_delete(database::Connection& connection, std::string_view table, const std::string& id,
                 FtsDelete delete_fts) {
  const std::string name(table);
  database::Transaction transaction(connection);
  const auto row = connection.query_one("SELECT rowid FROM " + name + " WHERE id = ? AND is_deleted = 0", {id});
  if (!row) return false;
  connection.execute("UPDATE " + name + " SET is_deleted = 1, deleted_at = ? WHERE id = ?", {utils::now_iso(), id});
  delete_fts(connection, (*row)["rowid"].as_int());
  transaction.commit();
  return true;
}

std::vector<std::string> dates_with_content(database::Connection& connection, std::string_view table,
                                            std::string_view condition, const std::optional<std::string>& folder_id,
                                            std::int64_t limit) {
  SqlConditions where;
  where.add_if("folder_id = ?", folder_id && !folder_id->empty() ? folder_id : std::nullopt);
  where.params.emplace_back(limit);
  const std::string sql = "SELECT DISTINCT date_added FROM " + std::string(table) +
                          " WHERE is_deleted = 0 AND date_added IS NOT NULL AND " + std::string(condition) + where.sql +
                          " ORDER BY date_added DESC LIMIT ?";
  std::vector<std::string> dates;
  for (const auto& row : connection.query(sql, where.params)) dates.push_back(row["date_added"].as_text());
  return dates;
}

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
    logger->warn("Could not schedule enrichment for {} {}: {}", content_type, content_id, error.what());
  }
}

}  // namespace zoral::services::content
