// Integrity check, backup copy and rebuild-from-dump of a damaged database file.
// Touches the database file, its -wal/-shm companions, the backup copy and the transient dump.
#include "database/recovery.hpp"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include <SQLiteCpp/Exception.h>

#include "database/connection.hpp"
#include "database/damage.hpp"
#include "database/dump.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"

namespace zoral::database {
namespace {

constexpr const char* COMPANION_SUFFIXES[] = {"-wal", "-shm"};

std::filesystem::path with_suffix(const std::filesystem::path& path, const char* suffix) {
  return path.string() + suffix;
}

bool is_busy(const SQLite::Exception& e) {
  const int primary = e.getErrorCode() & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Reads without changing anything: read-only, and no checkpoint when it closes, so a
// write-ahead log stays where it is until the backup has copied it.
std::unique_ptr<Connection> open_untouched(const std::filesystem::path& db_path) {
  auto connection = std::make_unique<Connection>(db_path, Connection::Mode::read_only);
  sqlite3_db_config(connection->raw().getHandle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return connection;
}

std::string local_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return text;
}

// Copies keeping permission bits and modification time; never overwrites an earlier copy. A
// copy that fails part-way (a full disk) is removed.
void copy_preserving(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  if (fs::exists(to)) throw fs::filesystem_error("cannot copy file", from, to, std::make_error_code(std::errc::file_exists));
  try {
    fs::copy_file(from, to, fs::copy_options::none);
    fs::last_write_time(to, fs::last_write_time(from));
  } catch (...) {
    std::error_code ignored;
    fs::remove(to, ignored);
    throw;
  }
}

// All the files or none: a backup without its write-ahead log would lack the latest rows.
std::filesystem::path back_up_database_files(const std::filesystem::path& db_path) {
  const auto backup = db_path.parent_path() / ("zoral_corrupted_" + local_timestamp() + ".db");
  std::vector<std::filesystem::path> copied;
  try {
    copy_preserving(db_path, backup);
    copied.push_back(backup);
    for (const char* suffix : COMPANION_SUFFIXES) {
      const auto companion = with_suffix(db_path, suffix);
      if (!std::filesystem::exists(companion)) continue;
      copy_preserving(companion, with_suffix(backup, suffix));
      copied.push_back(with_suffix(backup, suffix));
    }
  } catch (...) {
    std::error_code ignored;
    for (const auto& copy : copied) std::filesystem::remove(copy, ignored);
    throw;
  }
  return backup;
}

// Answers whether the database file and its companions are all gone.
bool remove_database_files(const std::filesystem::path& db_path) {
  bool all_gone = true;
  auto remove = [&](const std::filesystem::path& file) {
    std::error_code error;
    std::filesystem::remove(file, error);
    all_gone = all_gone && !error;
  };
  remove(db_path);
  for (const char* suffix : COMPANION_SUFFIXES) remove(with_suffix(db_path, suffix));
  return all_gone;
}

void rebuild_from_dump(const std::filesystem::path& db_path, const std::filesystem::path& dump) {
  write_dump(*open_untouched(db_path), dump);
  if (!remove_database_files(db_path)) throw std::runtime_error("Cannot remove the damaged database files");
  Connection rebuilt(db_path);
  load_dump(rebuilt, dump);
  // The rows came back, but what the scripts add beyond them may not have: every script runs again.
  forget_applied_migrations(rebuilt);
}

// Each answers "ok" in its first row when the file passes.
const char* check_statement(IntegrityCheck depth) {
  switch (depth) {
    case IntegrityCheck::schema: return "SELECT 'ok' FROM (SELECT count(*) FROM sqlite_schema)";
    case IntegrityCheck::quick: return "PRAGMA quick_check";
    case IntegrityCheck::full: break;
  }
  return "PRAGMA integrity_check";
}

// The system's reason first, as the user knows it ("No space left on device: disk I/O error").
// SQLite keeps no system error for a full disk, which it reports with a code of its own.
std::string storage_error_text(sqlite3* db, const SQLite::Exception& e) {
  const int system_error = (e.getErrorCode() & 0xFF) == SQLITE_FULL ? ENOSPC : sqlite3_system_errno(db);
  if (system_error == 0) return e.what();
  return std::string(std::strerror(system_error)) + ": " + e.what();
}

}  // namespace

IntegrityResult check_database_integrity(const std::filesystem::path& db_path, IntegrityCheck depth,
                                         const CheckWatcher& watcher) {
  if (!std::filesystem::exists(db_path)) return {true, "No existing database"};
  std::unique_ptr<Connection> connection;
  try {
    connection = open_untouched(db_path);
    if (watcher) watcher(connection->raw().getHandle());
    auto row = connection->query_one(check_statement(depth));
    if (watcher) watcher(nullptr);
    const std::string first = row ? row->begin()->second.as_text() : "no result";
    if (first == "ok") return {true, "Database integrity OK"};
    return {false, "Integrity check failed: " + first};
  } catch (const SQLite::Exception& e) {
    if (watcher) watcher(nullptr);
    if (is_busy(e)) return {true, std::string("Database busy: ") + e.what(), true};
    if (is_damage(e.getErrorCode())) return {false, std::string("Database error: ") + e.what()};
    return {false, storage_error_text(connection ? connection->raw().getHandle() : nullptr, e), false, true};
  }
}

bool backup_and_rebuild_database(const std::filesystem::path& db_path) {
  auto logger = log::get("zoral.database");
  std::filesystem::path backup;
  try {
    backup = back_up_database_files(db_path);
  } catch (const std::filesystem::filesystem_error& e) {
    throw std::runtime_error(e.code().message() + ": cannot back up the damaged database; it stays as it is");
  }
  logger->warn("Backed up corrupted database to {}", backup.string());

  const auto dump = db_path.parent_path() / "recovery_dump.sql";
  try {
    rebuild_from_dump(db_path, dump);
    std::filesystem::remove(dump);
    logger->info("Database rebuilt successfully from dump");
    return true;
  } catch (const std::exception& e) {
    logger->error("Could not rebuild from dump: {}", e.what());
    remove_database_files(db_path);
    logger->warn("Starting with fresh database");
    return false;
  }
}

}  // namespace zoral::database
