// A fresh database in its own temporary folder with every shipped migration applied, for
// unit tests of services against real SQLite.
#pragma once

#include <filesystem>
#include <cstdint>
#include <memory>
#include <string>

#include "database/connection.hpp"
#include "support/temp_dir.hpp"

namespace zoral::test {

// The project's migrations folder in the source tree.
std::filesystem::path shipped_migrations();

class MigratedDatabase {
 public:
  MigratedDatabase();

  database::Connection& operator*() { return *connection_; }
  database::Connection* operator->() { return connection_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // The first column of the query's first row, as an integer (counts and single numbers).
  std::int64_t count(const std::string& sql, const database::Params& params = {});
  // Another connection to the same file, with the system's connection settings.
  std::unique_ptr<database::Connection> connect() const;

 private:
  TempDir dir_;
  std::filesystem::path path_;
  std::unique_ptr<database::Connection> connection_;
};

}  // namespace zoral::test
