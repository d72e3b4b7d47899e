// init_db and close_db: a sound, current schema at start-up and a clean shut-down record at its end.
// Touches the data folder, the database file, its clean shut-down record and, after damage, its recovery files.
#include "database/init.hpp"

#include <cstdio>

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"

namespace zoral::database {
namespace {

// Present from a clean shut-down until the next start-up reads it.
std::filesystem::path clean_shutdown_record() { return config::db_path().string() + ".clean-shutdown"; }

// Removed before the file is used, so that a run which never reaches close_db leaves none.
void clear_clean_shutdown_record() {
  std::error_code error;
  std::filesystem::remove(clean_shutdown_record(), error);
  if (error) log::get("zoral.database")->warn("Cannot remove the clean shut-down record: {}", error.message());
}

IntegrityResult check_for_start_up(const std::filesystem::path& db_path) {
  if (start_up_check_depth() == IntegrityCheck::quick) {
    auto quick = check_database_integrity(db_path, IntegrityCheck::quick);
    if (quick.ok) return quick;
    log::get("zoral.database")->warn("Quick integrity check failed, running the full check: {}", quick.message);
  }
  return check_database_integrity(db_path, IntegrityCheck::full);
}

}  // namespace

IntegrityCheck start_up_check_depth() {
  return std::filesystem::exists(clean_shutdown_record()) ? IntegrityCheck::quick : IntegrityCheck::full;
}

void init_db(const std::filesystem::path& migrations_dir) {
  auto logger = log::get("zoral.database");
  config::ensure_dirs();
  const auto check = check_for_start_up(config::db_path());
  clear_clean_shutdown_record();
  if (check.busy) logger->warn("{}", check.message);
  if (!check.ok) {
    logger->warn("Database integrity issue: {}", check.message);
    backup_and_rebuild_database(config::db_path());
  }
  auto connection = get_connection();
  run_migrations(*connection, migrations_dir);
}

void close_db() {
  close_idle_connections(Statistics::refresh);
  std::FILE* record = std::fopen(clean_shutdown_record().c_str(), "w");
  if (record) std::fclose(record);
  else log::get("zoral.database")->warn("Cannot record the clean shut-down; the next start-up runs the full check");
}

}  // namespace zoral::database
