// Loopback ports for servers started by tests and benchmarks, never handed to two at once.
#pragma once

#include <cstdint>

namespace zoral::test {

// A port on 127.0.0.1 that is free now and that no other caller, in this process or in another
// test process running beside it, is given until this process has taken every other port of its
// block. Ports come from below the kernel's range for outgoing connections and bind(0), so nothing
// else the tests do can take one between this call and the server's bind.
// Throws std::runtime_error when no port of the block is free.
std::uint16_t free_loopback_port();

}  // namespace zoral::test
