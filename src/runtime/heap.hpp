// The heap settings of a long-running server process: set once, at the top of main, by
// zoral-backend and by every benchmark program, so benchmarks measure what ships.
#pragma once

namespace zoral::runtime {

// Fixes the allocator's mmap and trim thresholds (see heap.cpp for the figures behind them).
// Call before any thread starts.
void configure_heap();

// Hands the allocator's free memory back to the system, the free pages inside every thread's
// arena included (which the trim threshold alone never returns). It walks every arena: for a
// moment when the process is idle, not for a request's path.
void release_free_memory();

// Hands back the free top of the calling thread's own heap arena, which release_free_memory
// leaves alone and the trim threshold leaves at up to 1 MB: after a burst of requests, that is
// most of what each handler thread's arena keeps. For each handler thread while the process is
// idle; threads that call it at once take turns.
void release_thread_heap_top();

}  // namespace zoral::runtime
