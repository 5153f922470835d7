// SPDX-License-Identifier: MIT
// The record that the allocation-counting preload (alloc_counter.cpp) keeps
// in a shared memory file, so the bench reads a running server's counts.
#pragma once

#include <cstdint>

namespace bench {

// The environment variable naming the inherited descriptor of the record.
constexpr const char ALLOC_COUNTER_FD_VARIABLE[] = "BENCH_ALLOC_COUNTER_FD";

struct alloc_counts {
    uint64_t malloc_calls;
    uint64_t calloc_calls;
    uint64_t realloc_calls;
    uint64_t aligned_calls; // posix_memalign, aligned_alloc, memalign, valloc, pvalloc
    uint64_t free_calls;    // of non-null pointers
    uint64_t bytes;         // requested by all of the above

    uint64_t allocations() const {
        return malloc_calls + calloc_calls + realloc_calls + aligned_calls;
    }
};

} // namespace bench
