// configure_heap: the glibc allocator thresholds that zoral-backend and its benchmarks share.
// Touches nothing but the process's allocator settings.
#include "runtime/heap.hpp"

#include <malloc.h>

namespace zoral::runtime {
namespace {

// Blocks at least this large come from mmap and go straight back to the system when freed
// (uploads, the largest replies). Smaller ones, such as a common word's doclists and a search's
// sort buffers, stay in the heap: at 1 MB each of them cost an mmap, page faults and a munmap
// per request.
constexpr int kMmapThresholdBytes = 4 * 1024 * 1024;
// The heap is given back to the system only once this much lies free at its top. At the default
// 128 KB, every request that frees its buffers trims the heap (madvise) and faults the pages in
// again on the next one; far higher (the 1 GiB the benchmarks once used), a burst's memory
// stays resident for good.
constexpr int kTrimThresholdBytes = 8 * 1024 * 1024;

}  // namespace

void configure_heap() {
  // Setting either threshold also stops glibc from moving them on its own after each large free.
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace zoral::runtime
