// Start-up integrity check of the database file and its rebuild from an SQL dump.
// Touches the database file, its -wal/-shm files, the zoral_corrupted_* copy and recovery_dump.sql.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

struct sqlite3;

namespace zoral::database {

struct IntegrityResult {
  bool ok = false;
  std::string message;
  // The file could not be checked because another connection holds it locked: not damage.
  bool busy = false;
  // The file could not be read for another reason than damage (an I/O error, a full disk, no
  // right to open it); ok is false and the message begins with the system's reason ("No space
  // left on device: ..."). Nothing may be done to such a file.
  bool unreadable = false;
};

// How much of the file a check reads. schema reads the header and the schema's pages: it tells
// a file that is no database, or whose first pages are damaged, in milliseconds. quick reads
// every page and verifies each b-tree's structure; full also that every index agrees with its
// table (several times slower again).
enum class IntegrityCheck { schema, quick, full };

// Told the check's connection once it is open and nullptr once the check has ended, so that another
// thread may cut a long check short with sqlite3_interrupt (the check then fails as unreadable).
using CheckWatcher = std::function<void(sqlite3*)>;

// Only damage fails a check with unreadable unset: a malformed page, a file that is no
// database, a failed integrity check.
IntegrityResult check_database_integrity(const std::filesystem::path& db_path,
                                         IntegrityCheck depth = IntegrityCheck::full,
                                         const CheckWatcher& watcher = {});

// Copies the damaged file (with its -wal and -shm files) to zoral_corrupted_YYYYmmdd_HHMMSS.db,
// then replaces it with a database rebuilt from the rows that can still be read. On a failed
// rebuild the damaged file is removed so that start-up goes on with a new database. Answers
// whether the rebuild succeeded. When the copy fails (a full disk), the part of it already
// written is removed, the damaged file stays as it is and std::runtime_error says why.
bool backup_and_rebuild_database(const std::filesystem::path& db_path);

}  // namespace zoral::database
