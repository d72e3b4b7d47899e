// The excerpt of one briefing item, read from its own table: title, text and date by type.
// Reads notes, reads, finds, tasks, digests and calendar events; deleted items have none.
#pragma once

#include <string>

#include "database/connection.hpp"
#include "mcp/context_package.hpp"

namespace zoral::mcp {

// Empty title and text for a missing or deleted row, a missing table and a type without an
// excerpt (people).
Excerpt fetch_excerpt(database::Connection& connection, const std::string& type, const std::string& id);

}  // namespace zoral::mcp
