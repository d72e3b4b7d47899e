// Which database errors count as "that part of the schema is not installed": only missing tables
// and columns. A busy database or any other failure must reach the caller. Real SQLite errors on
// a temporary database.
#include "database/schema_errors.hpp"

#include <gtest/gtest.h>

#include "support/migrated_db.hpp"

namespace zoral::database {
namespace {

class SchemaErrors : public ::testing::Test {
 protected:
  test::MigratedDatabase db;

  // The error a statement raises, which must raise one.
  std::exception_ptr error_of(Connection& connection, const char* sql) {
    try {
      connection.execute(sql);
    } catch (...) {
      return std::current_exception();
    }
    ADD_FAILURE() << sql << " raised nothing";
    return nullptr;
  }
  static bool is_missing(const std::exception_ptr& error) {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return is_missing_schema_error(e);
    }
  }
};

TEST_F(SchemaErrors, OnlyMissingTablesAndColumnsAreIgnorable) {
  EXPECT_TRUE(is_missing(error_of(*db, "SELECT * FROM not_installed_yet")));
  EXPECT_TRUE(is_missing(error_of(*db, "SELECT not_a_column FROM settings")));
  EXPECT_FALSE(is_missing(error_of(*db, "SELEC 1")));
  EXPECT_FALSE(is_missing(error_of(*db, "INSERT INTO notes (id) VALUES ('n1')")));

  auto writer = db.connect();
  writer->exec_script("BEGIN IMMEDIATE");
  auto other = db.connect();
  other->raw().setBusyTimeout(0);
  EXPECT_FALSE(is_missing(error_of(*other, "INSERT INTO settings (key, value) VALUES ('k', '1')")))
      << "a busy database is a real failure";
}

TEST_F(SchemaErrors, AWriteIntoABusyDatabaseIsNeverSwallowed) {
  auto writer = db.connect();
  writer->exec_script("BEGIN IMMEDIATE");
  auto other = db.connect();
  other->raw().setBusyTimeout(0);
  EXPECT_THROW(unless_schema_missing([&] { other->execute("INSERT INTO settings (key, value) VALUES ('k', '1')"); }),
               std::exception);
  EXPECT_NO_THROW(unless_schema_missing([&] { other->execute("DELETE FROM not_installed_yet"); }));
}

}  // namespace
}  // namespace zoral::database
