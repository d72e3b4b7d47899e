// The glibc allocator thresholds that zoral-backend and its benchmarks share, and the calls that
// hand free memory back to the system. Touches nothing but the process's allocator.
#include "runtime/heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace zoral::runtime {
namespace {

// Blocks at least this large come from mmap and go straight back to the system when freed
// (uploads, the largest replies). Smaller ones, such as a common word's doclists and a search's
// sort buffers, stay in the heap: at 1 MB each of them cost an mmap, page faults and a munmap
// per request.
constexpr int kMmapThresholdBytes = 4 * 1024 * 1024;
// A heap is given back to the system only once this much lies free at its top. At the default
// 128 KB, every request that frees its buffers trims the heap (madvise) and faults the pages in
// again on the next one; far higher, a burst's memory stays resident: malloc_trim, which the idle
// server calls, releases the free chunks inside every arena but the top of the main heap only, so
// each handler thread's arena keeps up to this much after a load (sixteen of them at 8 MB kept
// 20-30 MB).
constexpr int kTrimThresholdBytes = 1024 * 1024;
// glibc trims a thread arena's top only when a free of at least this much (its fast-bin
// consolidation size) lands in that arena, and then only past the trim threshold.
constexpr std::size_t kTrimmingFreeBytes = 64 * 1024;

}  // namespace

void configure_heap() {
  // Setting either threshold also stops glibc from moving them on its own after each large free.
  mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

void release_free_memory() { malloc_trim(0); }

void release_thread_heap_top() {
  // The threshold is process-wide: one thread at a time lowers it for its own free and sets it back.
  static std::mutex turns;
  const std::lock_guard lock(turns);
  mallopt(M_TRIM_THRESHOLD, 0);
  // Read through a volatile, so that the compiler cannot drop the pair as a block never used.
  void* volatile block = std::malloc(kTrimmingFreeBytes);
  std::free(block);
  mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
}

}  // namespace zoral::runtime
