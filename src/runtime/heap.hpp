// The heap settings of a long-running server process: set once, at the top of main, by
// zoral-backend and by every benchmark program, so benchmarks measure what ships.
#pragma once

namespace zoral::runtime {

// Fixes the allocator's mmap and trim thresholds (see heap.cpp for the figures behind them).
// Call before any thread starts.
void configure_heap();

}  // namespace zoral::runtime
