// A fresh database with every shipped migration for service tests, and small counting helpers.
// Touches only the test program's throw-away data folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/init.hpp"

namespace zoral::test {

class ContentDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(config::data_dir());
    database::init_db(std::filesystem::path(ZORAL_SOURCE_DIR) / "migrations");
    db = database::get_connection();
  }

  std::int64_t count(const std::string& sql, const database::Params& params = {}) {
    return db->query_one(sql, params)->begin()->second.as_int();
  }

  std::unique_ptr<database::Connection> db;
};

}  // namespace zoral::test
