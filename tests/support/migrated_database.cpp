// A migrated throw-away database: the shipped migration scripts on a fresh file.
#include "support/migrated_database.hpp"

#include "app.hpp"
#include "database/migrations.hpp"

namespace zoral::test {

MigratedDatabase::MigratedDatabase() : conn_(database::open_connection(dir_ / "zoral.db")) {
  database::run_migrations(*conn_, migrations_folder());
}

}  // namespace zoral::test
