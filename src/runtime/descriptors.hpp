// The process's limit on open file descriptors: every connection, database file and upload
// holds one, and the default soft limit (often 1024) is far below what the system allows.
#pragma once

#include <cstddef>

namespace zoral::runtime {

// Raises the soft descriptor limit to the hard one; answers the soft limit now in force (the
// old one when raising is refused). Call once at start, before the server listens.
std::size_t raise_descriptor_limit();

// The soft descriptor limit now in force.
std::size_t descriptor_limit();

}  // namespace zoral::runtime
