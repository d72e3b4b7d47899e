// configure_heap: the glibc allocator thresholds that zoral-backend and its benchmarks share.
// Touches nothing but the process's allocator settings.
#include "runtime/heap.hpp"

#include <malloc.h>

namespace zoral::runtime {
namespace {

// Blocks at least this large come from mmap and go straight back to the system when freed:
// upload buffers and the largest replies, rare enough that their page faults do not matter.
// Smaller ones (a search's sort buffers, a parse arena) stay in the heap, where an mmap and
// munmap per request cost a third of a search's CPU.
constexpr int kMmapThresholdBytes = 32 * 1024 * 1024;
// The heap is given back to the system only once this much lies free at its top. Lower, every
// request that frees its buffers trims the heap (madvise) and faults the pages in again on the
// next one; higher, a burst's memory would stay resident for good.
constexpr int kTrimThresholdBytes = 64 * 1024 * 1024;

}  // namespace

void configure_heap() {
  // Setting either threshold also stops glibc from moving them on its own after each large free.
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace zoral::runtime
