// init_db and close_db: a sound, current schema at start-up and a clean shut-down record at its end.
// Touches the data folder, the database file, its clean shut-down record and, after damage, its recovery files.
#include "database/init.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"
#include "utils/crypto.hpp"

namespace zoral::database {
namespace {

// The SQLite header: page size, change counter, schema cookie and the rest.
constexpr std::size_t kHeaderBytes = 100;

// Present from a clean shut-down until the next start-up reads it; it holds the file's fingerprint then.
std::filesystem::path clean_shutdown_record() { return config::db_path().string() + ".clean-shutdown"; }

// The database file as the clean shut-down left it: its size, change time and header, and the
// size of a write-ahead log beside it. Any write after the shut-down (another program, a copy
// put back, a disk fault under a write) changes it; an absent file gives the empty text.
std::string file_fingerprint(const std::filesystem::path& db_path) {
  struct stat status {};
  if (::stat(db_path.c_str(), &status) != 0) return {};
  std::ifstream in(db_path, std::ios::binary);
  std::string header(kHeaderBytes, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header.size()));
  header.resize(static_cast<std::size_t>(in.gcount()));
  struct stat wal {};
  const bool has_wal = ::stat((db_path.string() + "-wal").c_str(), &wal) == 0;
  return fmt::format("{} {}.{:09} {} {}", status.st_size, status.st_ctim.tv_sec, status.st_ctim.tv_nsec,
                     utils::sha256_hex(header), has_wal ? wal.st_size : -1);
}

std::optional<std::string> recorded_fingerprint() {
  std::ifstream in(clean_shutdown_record());
  if (!in) return std::nullopt;
  std::string text;
  std::getline(in, text);
  return text;
}

// Removed before the file is used, so that a run which never reaches close_db leaves none.
void clear_clean_shutdown_record() {
  std::error_code error;
  std::filesystem::remove(clean_shutdown_record(), error);
  if (error) log::get("zoral.database")->warn("Cannot remove the clean shut-down record: {}", error.message());
}

// Set by init_db when it checked the schema only; cleared once the deferred check has run.
std::atomic<bool> quick_check_deferred{false};
std::atomic<bool> damage_found{false};

IntegrityResult check_for_start_up(const std::filesystem::path& db_path) {
  const auto depth = start_up_check_depth();
  if (depth == IntegrityCheck::quick) return check_database_integrity(db_path, IntegrityCheck::quick);
  if (depth == IntegrityCheck::schema) {
    auto schema = check_database_integrity(db_path, IntegrityCheck::schema);
    if (schema.ok) {
      quick_check_deferred = true;
      return schema;
    }
    log::get("zoral.database")->warn("Schema check failed, running the full check: {}", schema.message);
  }
  return check_database_integrity(db_path, IntegrityCheck::full);
}

}  // namespace

IntegrityCheck start_up_check_depth() {
  const auto recorded = recorded_fingerprint();
  if (!recorded) return IntegrityCheck::full;
  return *recorded == file_fingerprint(config::db_path()) ? IntegrityCheck::schema : IntegrityCheck::quick;
}

void init_db(const std::filesystem::path& migrations_dir) {
  auto logger = log::get("zoral.database");
  config::ensure_dirs();
  quick_check_deferred = false;
  damage_found = false;
  const auto check = check_for_start_up(config::db_path());
  clear_clean_shutdown_record();
  if (check.busy) logger->warn("{}", check.message);
  if (!check.ok) {
    logger->warn("Database integrity issue: {}", check.message);
    backup_and_rebuild_database(config::db_path());
  }
  auto connection = get_connection();
  run_migrations(*connection, migrations_dir);
}

bool run_deferred_quick_check() {
  if (!quick_check_deferred.exchange(false)) return true;
  const auto check = check_database_integrity(config::db_path(), IntegrityCheck::quick);
  if (check.ok) return true;
  damage_found = true;
  log::get("zoral.database")->error("Database integrity issue: {}; the next start-up checks the file in full and recovers it",
                                    check.message);
  return false;
}

void close_db() {
  close_idle_connections(Statistics::refresh);
  if (damage_found) return;
  std::ofstream record(clean_shutdown_record(), std::ios::trunc);
  record << file_fingerprint(config::db_path()) << '\n';
  record.close();
  if (!record) {
    log::get("zoral.database")->warn("Cannot record the clean shut-down; the next start-up runs the full check");
    clear_clean_shutdown_record();
  }
}

}  // namespace zoral::database
