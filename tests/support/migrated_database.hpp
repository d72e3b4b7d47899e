// A throw-away database with every shipped migration applied, for service tests.
// Touches only its own temporary folder; reads the shipped migrations.
#pragma once

#include <memory>

#include "app.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {

struct MigratedDatabase {
  TempDir dir;
  std::unique_ptr<database::Connection> connection = database::open_connection(dir / "zoral.db");

  MigratedDatabase() { database::run_migrations(*connection, migrations_folder()); }
  database::Connection& operator*() { return *connection; }
  database::Connection* operator->() { return connection.get(); }
};

}  // namespace zoral::test
