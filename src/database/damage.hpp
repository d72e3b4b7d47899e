// Damage of the system's database file met while the program runs: marked in memory for the
// status reply and on disk for the next start-up, which checks the file in full and recovers it.
// Touches the damage record beside the database file.
#pragma once

#include <string>

struct sqlite3;

namespace zoral::database {

// Whether an SQLite result code (primary or extended) says the file is damaged: a malformed
// page or a file that is no database. Busy, I/O and full-disk errors are not damage.
bool is_damage(int result_code);

// Marks the damage once per run: logged as an error and written to the damage record, which
// outlives a crash. Thread-safe.
void mark_damage(const std::string& message);

// mark_damage when `result_code`, met on connection `db`, is damage of the system's database
// file. Connections to other files never mark it, nor the read-only ones of the integrity
// checks and the recovery, whose callers act on what they find.
void mark_if_damage(sqlite3* db, int result_code);

// True once this run met damage (mark_damage), until forget_damage.
bool damage_found();

// Whether a damage record from this or an earlier run is on disk.
bool damage_recorded();

// After the start-up has checked in full and recovered: removes the record and clears the mark.
void forget_damage();

}  // namespace zoral::database
