// The one clock of the MCP tools: every "now" and "today" a tool shows or compares with comes
// from here, in the process's local zone, so tests can set the instant.
#pragma once

#include <functional>
#include <string>

#include "utils/timezone.hpp"

namespace zoral::mcp {

using InstantSource = std::function<utils::Instant()>;

// The current local date-time, with the offset in force.
utils::DateTime local_now();
// local_now()'s date as YYYY-MM-DD.
std::string local_today();

// Makes `source` the clock; an empty one restores the system clock. Thread-safe.
void set_clock(InstantSource source);

}  // namespace zoral::mcp
