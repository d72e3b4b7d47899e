// A database file in a temporary folder with every shipped migration applied, for service tests.
#pragma once

#include <memory>

#include "database/connection.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {

class MigratedDatabase {
 public:
  MigratedDatabase();

  database::Connection& conn() { return *conn_; }
  std::filesystem::path path() const { return dir_ / "zoral.db"; }

 private:
  TempDir dir_;
  std::unique_ptr<database::Connection> conn_;
};

}  // namespace zoral::test
