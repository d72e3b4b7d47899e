// Schema version and the numbered migration scripts (NNN_name.sql) that create and evolve it.
// Reads the migrations folder; writes only through the connection it is given.
#pragma once

#include <filesystem>

#include "database/connection.hpp"

namespace zoral::database {

// PRAGMA user_version, or 0 when it cannot be read.
int get_schema_version(Connection& connection);
void set_schema_version(Connection& connection, int version);

// The table that records each applied script by file name, with the database clock's time.
inline constexpr const char* kMigrationLedger = "schema_migrations";

// Applies, in file-name order, every numbered script that the ledger does not record yet, so a
// script that arrives with a number below one already applied still runs once. A store from
// before the ledger is taken over first: every script numbered up to its user_version counts as
// applied. Each script runs in one transaction with its ledger row and the user_version bump
// (the highest number applied), so a failing script leaves the store as it was; the error then
// propagates naming the script. Scripts therefore must not open or commit transactions of their
// own, and must be idempotent (IF NOT EXISTS, INSERT OR IGNORE): after a rebuild from dump every
// script runs again. An ALTER TABLE ... ADD COLUMN of a column the table already has is skipped
// for that reason.
void run_migrations(Connection& connection, const std::filesystem::path& migrations_dir);

// Drops the ledger, so that the next run_migrations runs every script again (a store rebuilt
// from a dump, whose tables the scripts must bring back to their full form).
void forget_applied_migrations(Connection& connection);

}  // namespace zoral::database
