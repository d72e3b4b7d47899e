// The statistics the desktop shell's backup client attaches to its backups. Read-only.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>

#include "database/connection.hpp"

namespace zoral::services::shell::backup {

// note_count, read_count, find_count, person_count, task_count, event_count,
// db_file_size_bytes, schema_version, in that order. A missing table counts 0.
nlohmann::ordered_json get_db_stats(database::Connection& conn);

}  // namespace zoral::services::shell::backup
