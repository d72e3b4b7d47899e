// ZORAL_VECTOR_CLONES: marks a vector loop to be compiled twice, for AVX2 and for any x86-64, with
// the version chosen at load time where the processor has AVX2. For the kg vector code only.
#pragma once

// The version is chosen by a resolver the loader runs before any other code of the program. GCC's
// ThreadSanitizer instruments that resolver too, and it then crashes the program before the
// sanitizer's runtime is up, so that build keeps the default code only.
#if defined(__SANITIZE_THREAD__)
#define ZORAL_VECTOR_CLONES
#else
#define ZORAL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
