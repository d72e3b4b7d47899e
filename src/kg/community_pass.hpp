// One community pass of the knowledge graph: detection, hub assignment, reconciliation and the
// thread actions in one transaction with the saved partition and the time of the run, then the
// naming of the threads that ask for it; and the sweep that names threads still unnamed. One
// pass at a time in the process: whatever rebuilds, resets or forces a pass takes the same lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "database/connection.hpp"
#include "kg/communities.hpp"
#include "kg/threads.hpp"

namespace zoral::kg {

// Held while a pass runs, or while threads and the saved partition are wiped.
std::unique_lock<std::mutex> lock_community_pass();

struct CommunityPassReport {
  std::size_t communities = 0;
  std::size_t created = 0;
  std::size_t archived = 0;
  std::size_t named = 0;  // actions that asked for naming
};

// Runs a pass (without asking the trigger) and names the threads that ask for it with
// connections from `factory`. No communities: nothing is written and the last run time stays.
CommunityPassReport run_community_pass(database::Connection& connection, const database::ConnectionFactory& factory,
                                       const LeidenOptions& options = {});

// The detected communities made threads: hubs assigned, communities reconciled with the active
// threads and the actions applied, the run's time stored as the last run; no commit. Answers the
// actions applied.
std::vector<ThreadAction> apply_communities(database::Connection& connection, LeidenResult& detected);

// One naming action per active thread still called "Unnamed Thread", oldest first, but for those
// whose naming retry is waiting or gave up.
std::vector<ThreadAction> unnamed_thread_actions(database::Connection& connection);

}  // namespace zoral::kg
