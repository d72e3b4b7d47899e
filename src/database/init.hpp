// Start-up preparation of the database: integrity check, recovery, pending migrations (the start-up
// checks the full-text indexes after it, from the application), and the clean shut-down it pairs with.
// Run once by the back end's start-up hook before any request or background service.
#pragma once

#include <filesystem>

#include "database/recovery.hpp"

namespace zoral::database {

// How init_db checks the file: after a recorded clean shut-down (close_db), when the file is
// still what the record describes (size, change time, header, no log beside it), only its
// header and schema, with the quick check of every page deferred to run_deferred_quick_check;
// when it changed since, the quick check of every page before serving; in full when the last
// run ended any other way (a crash, a kill, a power cut) or none was recorded.
IntegrityCheck start_up_check_depth();

// Checks the file (start_up_check_depth; a failed schema check is repeated in full before the
// file counts as damaged), recovers a damaged one, runs the pending migrations, and clears the
// clean shut-down record until close_db writes it again. Errors of a failing migration
// propagate and stop the start-up.
void init_db(const std::filesystem::path& migrations_dir);

// The quick check of every page that init_db deferred, run while the program serves. Damage it
// finds is logged and keeps close_db from recording a clean shut-down, so the next start-up
// runs the full check and recovers the file. Answers false when it found damage.
bool run_deferred_quick_check();

// The last step of a shut-down, once nothing uses the database any more: the idle connections
// refresh the planner's statistics and close (the last close folds the WAL into the file), and
// the clean shut-down is recorded for the next start-up unless damage was found.
void close_db();

}  // namespace zoral::database
