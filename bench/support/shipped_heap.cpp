// Linked into every benchmark program: the heap settings zoral-backend ships are in force before
// main, so no benchmark can time another allocator configuration than the one users run.
#include "runtime/heap.hpp"

namespace {

[[gnu::constructor]] void use_the_shipped_heap_settings() { zoral::runtime::configure_heap(); }

}  // namespace
