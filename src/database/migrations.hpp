// Schema version and the numbered migration scripts (NNN_name.sql) that create and evolve it.
// Reads the migrations folder; writes only through the connection it is given.
#pragma once

#include <filesystem>

#include "database/connection.hpp"

namespace zoral::database {

// PRAGMA user_version, or 0 when it cannot be read.
int get_schema_version(Connection& connection);
void set_schema_version(Connection& connection, int version);

// Runs, in file-name order, every script whose leading number exceeds the version stored
// before the first one ran. Each script runs in one transaction with its version bump, so a
// failing script leaves neither partial schema nor a new version behind; its error propagates.
// Scripts therefore must not open or commit transactions of their own, and must be idempotent
// (IF NOT EXISTS, INSERT OR IGNORE): after a rebuild from dump every script runs again. An
// ALTER TABLE ... ADD COLUMN of a column the table already has is skipped for that reason.
void run_migrations(Connection& connection, const std::filesystem::path& migrations_dir);

}  // namespace zoral::database
