// SPDX-License-Identifier: MIT
// LD_PRELOAD library that counts a process's heap allocations into a shared
// record (alloc_counter.h). It forwards to the C library's own allocator
// entry points, so it needs no dlsym and is safe before the loader is done.
// Single-threaded servers only: the counts are plain increments.
#include "bench/alloc_counter.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

bench::alloc_counts early{}; // counts made before the record is mapped
bench::alloc_counts* counts = nullptr;
bool looked = false;

bench::alloc_counts& record() {
    if (!looked) {
        looked = true;
        // getenv and mmap do not allocate.
        if (const char* fd_text = getenv(bench::ALLOC_COUNTER_FD_VARIABLE)) {
            const int fd = atoi(fd_text);
            void* shared = mmap(nullptr, sizeof(bench::alloc_counts), PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, 0);
            if (shared != MAP_FAILED) {
                counts = static_cast<bench::alloc_counts*>(shared);
                memcpy(counts, &early, sizeof early);
            }
        }
    }
    return counts != nullptr ? *counts : early;
}

void* counted_aligned(size_t alignment, size_t size) {
    bench::alloc_counts& c = record();
    ++c.aligned_calls;
    c.bytes += size;
    return __libc_memalign(alignment, size);
}

} // namespace

extern "C" {

void* malloc(size_t size) {
    bench::alloc_counts& c = record();
    ++c.malloc_calls;
    c.bytes += size;
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    bench::alloc_counts& c = record();
    ++c.calloc_calls;
    c.bytes += count * size;
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    bench::alloc_counts& c = record();
    ++c.realloc_calls;
    c.bytes += size;
    return __libc_realloc(pointer, size);
}

void free(void* pointer) {
    if (pointer != nullptr) {
        ++record().free_calls;
    }
    __libc_free(pointer);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    void* pointer = counted_aligned(alignment, size);
    if (pointer == nullptr) {
        return 12; // ENOMEM
    }
    *out = pointer;
    return 0;
}

void* aligned_alloc(size_t alignment, size_t size) {
    return counted_aligned(alignment, size);
}
void* memalign(size_t alignment, size_t size) {
    return counted_aligned(alignment, size);
}
void* valloc(size_t size) {
    return counted_aligned(4096, size);
}
void* pvalloc(size_t size) {
    return counted_aligned(4096, (size + 4095) & ~size_t{4095});
}

} // extern "C"
