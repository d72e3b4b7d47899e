// The damage mark and its record, `zoral.db.damaged` beside the database file, holding the
// first message that showed the damage.
#include "database/damage.hpp"

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "config/config.hpp"
#include "log/log.hpp"

namespace zoral::database {
namespace {

std::atomic<bool> marked{false};

std::filesystem::path damage_record() { return config::db_path().string() + ".damaged"; }

bool is_serving_connection(sqlite3* db) {
  if (sqlite3_db_readonly(db, "main") != 0) return false;
  const char* file = sqlite3_db_filename(db, "main");
  if (!file || !*file) return false;
  std::error_code error;
  return std::filesystem::equivalent(file, config::db_path(), error);
}

}  // namespace

bool is_damage(int result_code) {
  const int primary = result_code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

void mark_damage(const std::string& message) {
  if (marked.exchange(true)) return;
  auto logger = log::get("zoral.database");
  logger->error("The database is damaged ({}); restart Zoral to repair it: the next start-up checks it in full and recovers it",
                message);
  std::ofstream record(damage_record(), std::ios::trunc);
  record << message << '\n';
  record.close();
  // Without the record a later crash loses the mark, and the start-up after it finds the damage again.
  if (!record) logger->warn("Cannot write the database damage record {}", damage_record().string());
}

void mark_if_damage(sqlite3* db, int result_code) {
  if (is_damage(result_code) && is_serving_connection(db)) mark_damage(sqlite3_errmsg(db));
}

bool damage_found() { return marked; }

bool damage_recorded() {
  std::error_code error;
  return std::filesystem::exists(damage_record(), error);
}

void forget_damage() {
  std::error_code error;
  std::filesystem::remove(damage_record(), error);
  if (error) log::get("zoral.database")->warn("Cannot remove the database damage record: {}", error.message());
  marked = false;
}

}  // namespace zoral::database
