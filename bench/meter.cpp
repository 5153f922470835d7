// SPDX-License-Identifier: MIT
#include "bench/meter.h"

#include <sys/stat.h>

namespace bench {

// Samples the server's log size, allocation counters and CPU time at both ends of a section and
// keeps the differences as its figures. stop() subtracts what start() stored, so start() must come
// first; a later pair overwrites the figures. The counters are copied one by one because a
// volatile struct has no implicit copy.
alloc_counts meter::read_counts() const {
    alloc_counts now{};
    if (counts_ != nullptr) {
        now.malloc_calls = counts_->malloc_calls;
        now.calloc_calls = counts_->calloc_calls;
        now.realloc_calls = counts_->realloc_calls;
        now.aligned_calls = counts_->aligned_calls;
        now.free_calls = counts_->free_calls;
        now.bytes = counts_->bytes;
    }
    return now;
}

// A missing file counts as 0, so a log created during the section is counted whole.
uint64_t meter::log_size() const {
    struct stat st {};
    if (log_path_.empty() || stat(log_path_.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

void meter::start() {
    log_at_start_ = log_size();
    // The server is idle in its wait here: nothing moves between samples.
    counts_at_start_ = read_counts();
    cpu_at_start_ = sample_cpu(pid_);
    // Read last, as stop() reads it first, so the time spent sampling stays out of wall_ns.
    started_ = std::chrono::steady_clock::now();
}

void meter::stop() {
    const auto stopped = std::chrono::steady_clock::now();
    // The server may still be working after its last reply: waiting up to 100 ms gets that work
    // into the CPU figures.
    wait_until_sleeping(pid_, 100);
    const cpu_sample cpu = sample_cpu(pid_);
    const alloc_counts counts = read_counts();
    figures_.wall_ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(stopped - started_).count());
    figures_.cpu_ns = cpu.runtime_ns - cpu_at_start_.runtime_ns;
    figures_.cpu_stat_ns = cpu.stat_ns - cpu_at_start_.stat_ns;
    figures_.user_stat_ns = cpu.user_ns - cpu_at_start_.user_ns;
    figures_.log_bytes = log_size() - log_at_start_;
    figures_.counted_allocations = counts_ != nullptr;
    figures_.allocations.malloc_calls = counts.malloc_calls - counts_at_start_.malloc_calls;
    figures_.allocations.calloc_calls = counts.calloc_calls - counts_at_start_.calloc_calls;
    figures_.allocations.realloc_calls = counts.realloc_calls - counts_at_start_.realloc_calls;
    figures_.allocations.aligned_calls = counts.aligned_calls - counts_at_start_.aligned_calls;
    figures_.allocations.free_calls = counts.free_calls - counts_at_start_.free_calls;
    figures_.allocations.bytes = counts.bytes - counts_at_start_.bytes;
}

} // namespace bench
