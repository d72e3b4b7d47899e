// Fresh migrated databases for unit tests.
#include "support/migrated_db.hpp"

#include "config/resources.hpp"
#include "database/migrations.hpp"

namespace zoral::test {

// Opens a database file in a temporary folder and runs the migrations before the constructor
// returns, so callers start with the full schema. Further connections reopen the same stored path.
std::filesystem::path shipped_migrations() { return config::project_root() / "migrations"; }

MigratedDatabase::MigratedDatabase() : path_(dir_ / "zoral.db"), connection_(connect()) {
  database::run_migrations(*connection_, shipped_migrations());
}

// The query must return at least one row, as a count(*) does even over an empty table.
std::int64_t MigratedDatabase::count(const std::string& sql, const database::Params& params) {
  return connection_->query_one(sql, params)->begin()->second.as_int();
}

std::unique_ptr<database::Connection> MigratedDatabase::connect() const { return database::open_connection(path_); }

}  // namespace zoral::test
