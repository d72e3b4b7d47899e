// Start-up preparation of the database: integrity check, recovery, pending migrations (the start-up
// checks the full-text indexes after it, from the application), and the clean shut-down it pairs with.
// Run once by the back end's start-up hook before any request or background service.
#pragma once

#include <filesystem>
#include <optional>

#include "database/recovery.hpp"

namespace zoral::database {

// How init_db checks the file, before serving and after it has begun (on a read connection of
// its own, run_deferred_check):
// - after damage was met (mark_damage): in full before serving;
// - after a recorded clean shut-down (close_db), when the file is still what the record
//   describes (size, change time, header, no log beside it): its header and schema, then the
//   quick check of every page;
// - when the file changed since: the quick check before serving;
// - after any other end (a crash, a kill, a power cut; a copied or restored file): its header
//   and schema, then the full check. The write-ahead log keeps a crash from damaging the file;
//   the full check looks for damage from elsewhere without holding up the start. One that a
//   shut-down cut off is owed to the next run, as its deferred check.
struct StartUpPlan {
  IntegrityCheck before_serving = IntegrityCheck::full;
  std::optional<IntegrityCheck> deferred;
  bool operator==(const StartUpPlan&) const = default;
};
StartUpPlan start_up_plan();

// Checks the file (start_up_plan; a failed schema check is repeated in full before the file
// counts as damaged), recovers a damaged one, runs the pending migrations, and clears the clean
// shut-down record until close_db writes it again. A migration that fails while a check is
// deferred sends the file through the full check first: damage is recovered and the
// migrations run again. Throws std::runtime_error, touching nothing, when the file cannot be
// read (an I/O error, a full disk) or a damaged one cannot be backed up; errors of a failing
// migration propagate. Either stops the start-up.
void init_db(const std::filesystem::path& migrations_dir);

// The check init_db deferred; a no-op when none is pending. Damage it finds is marked
// (mark_damage: logged, shown in the status, recovered by the next start-up). Meant for a
// thread of its own at low priority; close_db cuts it short, and it stays owed. Answers false
// when it found damage.
bool run_deferred_check();

// Cuts the deferred check short (it stays owed) and waits for it to end; none begins after it
// until the next init_db. The first step of a shut-down, before waiting for the threads that
// use the database: the check's read snapshot would keep the last connection from folding the
// write-ahead log in. close_db takes it again.
void stop_deferred_check();

// The last step of a shut-down, once nothing uses the database any more: the idle connections
// refresh the planner's statistics and close (the last close folds the WAL into the file), and
// the clean shut-down is recorded for the next start-up (with the deferred check still owed, if
// it has not finished) unless damage was found.
void close_db();

}  // namespace zoral::database
