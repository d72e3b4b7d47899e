// init_db and close_db: a sound, current schema at start-up and a clean shut-down record at its end.
// Touches the data folder, the database file, its clean shut-down record and, after damage, its recovery files.
#include "database/init.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "config/config.hpp"
#include "database/connection.hpp"
#include "database/damage.hpp"
#include "database/migrations.hpp"
#include "log/log.hpp"
#include "runtime/thread_annotations.hpp"
#include "utils/crypto.hpp"

namespace zoral::database {
namespace {

// The SQLite header: page size, change counter, schema cookie and the rest.
constexpr std::size_t kHeaderBytes = 100;

// Present from a clean shut-down until the next start-up reads it; it holds the file's
// fingerprint then, and on a second line the check still owed to the file, if any.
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

constexpr const char* kFullCheckOwed = "full check owed";

struct CleanShutdownRecord {
  std::string fingerprint;
  bool full_check_owed = false;
};

std::optional<CleanShutdownRecord> read_clean_shutdown_record() {
  std::ifstream in(clean_shutdown_record());
  if (!in) return std::nullopt;
  CleanShutdownRecord record;
  std::getline(in, record.fingerprint);
  std::string owed;
  std::getline(in, owed);
  record.full_check_owed = owed == kFullCheckOwed;
  return record;
}

// Removed before the file is used, so that a run which never reaches close_db leaves none.
void clear_clean_shutdown_record() {
  std::error_code error;
  std::filesystem::remove(clean_shutdown_record(), error);
  if (error) log::get("zoral.database")->warn("Cannot remove the clean shut-down record: {}", error.message());
}

// The check init_db left for after the start; pending until run_deferred_check has finished it.
// While it runs, its connection is known, so that close_db can cut it short and wait for it:
// its read snapshot would keep the last connection from folding the write-ahead log in.
runtime::Mutex deferred_mutex;
std::condition_variable_any deferred_ended;
std::optional<IntegrityCheck> deferred_check ZORAL_GUARDED_BY(deferred_mutex);
bool deferred_running ZORAL_GUARDED_BY(deferred_mutex) = false;
bool shutting_down ZORAL_GUARDED_BY(deferred_mutex) = false;
sqlite3* deferred_connection ZORAL_GUARDED_BY(deferred_mutex) = nullptr;

// Claims the pending check for the calling thread; nothing when none is pending or the
// shut-down has begun.
std::optional<IntegrityCheck> begin_deferred_check() {
  runtime::MutexLock lock(deferred_mutex);
  if (!deferred_check || shutting_down) return std::nullopt;
  deferred_running = true;
  return deferred_check;
}

void watch_deferred_connection(sqlite3* connection) {
  runtime::MutexLock lock(deferred_mutex);
  deferred_connection = connection;
  if (connection && shutting_down) sqlite3_interrupt(connection);
}

// The check is no longer pending unless it could not read the file (or was cut short).
// Answers whether the shut-down has begun.
bool end_deferred_check(bool finished) {
  bool stopping = false;
  {
    runtime::MutexLock lock(deferred_mutex);
    if (finished) deferred_check.reset();
    deferred_running = false;
    stopping = shutting_down;
  }
  deferred_ended.notify_all();
  return stopping;
}

// Also begins a new run: the shut-down of an earlier one (in tests, the same process) is over.
void set_deferred_check(std::optional<IntegrityCheck> depth) {
  runtime::MutexLock lock(deferred_mutex);
  deferred_check = depth;
  shutting_down = false;
}

std::optional<IntegrityCheck> pending_deferred_check() {
  runtime::MutexLock lock(deferred_mutex);
  return deferred_check;
}

// The plan's check before serving, and whether it ran in full: a schema check that fails is
// repeated in full before the file counts as damaged.
std::pair<IntegrityResult, bool> check_before_serving(const StartUpPlan& plan) {
  const auto db_path = config::db_path();
  if (plan.before_serving != IntegrityCheck::schema)
    return {check_database_integrity(db_path, plan.before_serving), plan.before_serving == IntegrityCheck::full};
  auto schema = check_database_integrity(db_path, IntegrityCheck::schema);
  if (schema.ok || schema.unreadable) return {schema, false};
  log::get("zoral.database")->warn("Schema check failed, running the full check: {}", schema.message);
  return {check_database_integrity(db_path, IntegrityCheck::full), true};
}

void throw_if_unreadable(const IntegrityResult& check) {
  if (check.unreadable) throw std::runtime_error(check.message);
}

void recover(const IntegrityResult& check) {
  log::get("zoral.database")->warn("Database integrity issue: {}", check.message);
  backup_and_rebuild_database(config::db_path());
}

// A migration can fail on damage that only the deferred check would have found: with a check
// still deferred, the file is checked in full and, when damaged, recovered and migrated again.
void migrate(const std::filesystem::path& migrations_dir) {
  try {
    run_migrations(*get_connection(), migrations_dir);
  } catch (const std::exception& error) {
    if (!pending_deferred_check()) throw;
    log::get("zoral.database")->warn("Migration failed, checking the database in full: {}", error.what());
    set_deferred_check(std::nullopt);
    const auto check = check_database_integrity(config::db_path(), IntegrityCheck::full);
    throw_if_unreadable(check);
    if (check.ok) throw;
    recover(check);
    forget_damage();
    run_migrations(*get_connection(), migrations_dir);
  }
}

// Takes every right of group and others from `path` (when it exists and has any), with a log line.
void restrict_to_owner(const std::filesystem::path& path, std::filesystem::perms owner_rights, const char* mode) {
  namespace fs = std::filesystem;
  std::error_code error;
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) return;
  if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return;
  fs::permissions(path, owner_rights, fs::perm_options::replace, error);
  if (error) log::get("zoral.database")->warn("Cannot restrict {} to its owner: {}", path.string(), error.message());
  else log::get("zoral.database")->info("Restricted {} to its owner ({})", path.string(), mode);
}

// Stores made before the data folder was created 0700 and the database files 0600 are
// tightened once: other users of the machine can read neither.
void restrict_data_files() {
  namespace fs = std::filesystem;
  restrict_to_owner(config::data_dir(), fs::perms::owner_all, "0700");
  const std::string db = config::db_path().string();
  for (const auto& file : {db, db + "-wal", db + "-shm"})
    restrict_to_owner(file, fs::perms::owner_read | fs::perms::owner_write, "0600");
}

}  // namespace

StartUpPlan start_up_plan() {
  if (damage_recorded()) return {IntegrityCheck::full, std::nullopt};
  const auto record = read_clean_shutdown_record();
  if (!record) return {IntegrityCheck::schema, IntegrityCheck::full};
  const std::optional<IntegrityCheck> owed =
      record->full_check_owed ? std::optional(IntegrityCheck::full) : std::nullopt;
  if (record->fingerprint == file_fingerprint(config::db_path()))
    return {IntegrityCheck::schema, owed.value_or(IntegrityCheck::quick)};
  return {IntegrityCheck::quick, owed};
}

void init_db(const std::filesystem::path& migrations_dir) {
  config::ensure_dirs();
  restrict_data_files();
  set_deferred_check(std::nullopt);
  const auto plan = start_up_plan();
  const auto [check, ran_in_full] = check_before_serving(plan);
  throw_if_unreadable(check);
  clear_clean_shutdown_record();
  if (check.busy) log::get("zoral.database")->warn("{}", check.message);
  if (!check.ok) recover(check);
  else if (!ran_in_full) set_deferred_check(plan.deferred);
  // Damage met in an earlier run leaves a record, which made this check a full one.
  forget_damage();
  migrate(migrations_dir);
}

bool run_deferred_check() {
  const auto depth = begin_deferred_check();
  if (!depth) return true;
  const auto check = check_database_integrity(config::db_path(), *depth, watch_deferred_connection);
  const bool cut_short = end_deferred_check(!check.unreadable);
  if (check.unreadable) {
    // Not damage: the check stays owed, and the next start-up runs it again.
    if (!cut_short) log::get("zoral.database")->warn("The deferred database check could not read the file: {}", check.message);
    return true;
  }
  if (check.ok) return true;
  mark_damage(check.message);
  return false;
}

void stop_deferred_check() {
  runtime::UniqueLock lock(deferred_mutex);
  shutting_down = true;
  if (deferred_connection) sqlite3_interrupt(deferred_connection);
  deferred_ended.wait(lock, []() ZORAL_REQUIRES(deferred_mutex) { return !deferred_running; });
}

void close_db() {
  stop_deferred_check();
  close_idle_connections(Statistics::refresh);
  if (damage_found()) return;
  std::ofstream record(clean_shutdown_record(), std::ios::trunc);
  record << file_fingerprint(config::db_path()) << '\n';
  // A full check cut off by the shut-down is owed to the next run (which defers a quick one anyway).
  if (pending_deferred_check() == IntegrityCheck::full) record << kFullCheckOwed << '\n';
  record.close();
  if (!record) {
    log::get("zoral.database")->warn("Cannot record the clean shut-down; the next start-up runs the full check");
    clear_clean_shutdown_record();
  }
}

}  // namespace zoral::database
