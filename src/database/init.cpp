// init_db: brings the database file to a sound, current schema with full-text indexes in step
// at start-up. Touches the data folder, the database file and, after damage, its recovery files.
#include "database/init.hpp"

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "database/recovery.hpp"
#include "log/log.hpp"
#include "services/search/fts.hpp"

namespace zoral::database {

void init_db(const std::filesystem::path& migrations_dir) {
  auto logger = log::get("zoral.database");
  config::ensure_dirs();
  const auto check = check_database_integrity(config::db_path());
  if (check.busy) logger->warn("{}", check.message);
  if (!check.ok) {
    logger->warn("Database integrity issue: {}", check.message);
    backup_and_rebuild_database(config::db_path());
  }
  auto connection = get_connection();
  run_migrations(*connection, migrations_dir);
  // A failed index check is repaired by the hourly check or a rebuild on request; start-up goes on.
  try {
    services::search::ensure_fts_sync(*connection);
  } catch (const std::exception& error) {
    logger->warn("FTS sync check failed: {}", error.what());
  }
}

}  // namespace zoral::database
