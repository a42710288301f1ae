#pragma once

/// Marks a query function to be compiled twice, for AVX2 and for the baseline instruction set,
/// the loader picking one for the processor (GCC's target clones, an ifunc). ThreadSanitizer
/// instruments the ifunc's resolver, which runs before its runtime is up, so sanitized-thread
/// builds take the baseline alone; so do compilers other than GCC (the fuzzing build's clang).
///
/// MIRELCAST_PICKS_AVX2 is 1 where code may also pick an AVX2 form of its own at run time (the
/// builds that make the clones), 0 where it takes the baseline alone.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define MIRELCAST_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#define MIRELCAST_PICKS_AVX2 1
#else
#define MIRELCAST_VECTOR_CLONES
#define MIRELCAST_PICKS_AVX2 0
#endif
