// The backup summary: live-row counts per content table, the database file's size and the
// schema version. Table names come from the fixed list below, never from outside.
#include "services/shell/backup.hpp"

#include <filesystem>
#include <string>

#include "database/migrations.hpp"

namespace zoral::services::shell::backup {
namespace {

struct CountedTable {
  const char* reply_key;
  const char* table;
};

constexpr CountedTable kCountedTables[] = {
    {"note_count", "notes"},    {"read_count", "reads"}, {"find_count", "finds"},
    {"person_count", "people"}, {"task_count", "tasks"}, {"event_count", "google_calendar_events"},
};

bool has_column(database::Connection& conn, const char* table, const char* column) {
  return conn.query_one("SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {table, column}).has_value();
}

bool table_exists(database::Connection& conn, const char* table) {
  return conn.query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {table}).has_value();
}

// Live rows where the table has soft delete, all rows where it has not, 0 when it is missing.
std::int64_t count_rows(database::Connection& conn, const char* table) {
  if (!table_exists(conn, table)) return 0;
  std::string sql = std::string("SELECT COUNT(*) AS n FROM \"") + table + "\"";
  if (has_column(conn, table, "is_deleted")) sql += " WHERE is_deleted = 0";
  return conn.query_one(sql)->operator[]("n").as_int();
}

std::int64_t main_file_size(database::Connection& conn) {
  std::error_code error;
  auto size = std::filesystem::file_size(conn.filename(), error);
  return error ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace

nlohmann::ordered_json get_db_stats(database::Connection& conn) {
  nlohmann::ordered_json stats;
  for (const auto& counted : kCountedTables) stats[counted.reply_key] = count_rows(conn, counted.table);
  stats["db_file_size_bytes"] = main_file_size(conn);
  stats["schema_version"] = database::get_schema_version(conn);
  return stats;
}

}  // namespace zoral::services::shell::backup
