// Free loopback ports for servers started by tests.
#pragma once

#include <cstdint>

namespace zoral::test {

// A port on 127.0.0.1 that was free a moment ago (the kernel picks it).
std::uint16_t free_loopback_port();

}  // namespace zoral::test
