// Start-up preparation of the database: integrity check, recovery, pending migrations (the start-up
// checks the full-text indexes after it, from the application).
// Run once by the back end's start-up hook before any request or background service.
#pragma once

#include <filesystem>

namespace zoral::database {

// Errors of a failing migration propagate and stop the start-up.
void init_db(const std::filesystem::path& migrations_dir);

}  // namespace zoral::database
