// init_db: brings the database file to a sound, current schema at start-up. Touches the data folder, the database file and, after damage, its recovery files.
#include "database/init.hpp"

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "database/recovery.hpp"
#include "log/log.hpp"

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
}

}  // namespace zoral::database
