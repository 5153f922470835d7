// SPDX-License-Identifier: MIT
// Measures one section of a workload on a running server: wall time, the
// server's CPU time, and its heap allocations when it runs with the counting
// preload.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <sys/types.h>

#include "bench/alloc_counter.h"
#include "bench/process_figures.h"

namespace bench {

struct section_figures {
    uint64_t wall_ns = 0;
    uint64_t cpu_ns = 0;       // schedstat on-CPU time: user + system, exact
    uint64_t cpu_stat_ns = 0;  // utime + stime of /proc/<pid>/stat, in whole ticks
    uint64_t user_stat_ns = 0; // its utime part
    uint64_t log_bytes = 0;    // growth of the server's standard-output file
    bool counted_allocations = false;
    alloc_counts allocations{};
};

class meter {
  public:
    // `counts` is the preload's shared record, or nullptr without it.
    // `log_path` is the host's path of the server's standard-output file, or "".
    meter(pid_t pid, const volatile alloc_counts* counts, std::string log_path)
        : pid_(pid), counts_(counts), log_path_(std::move(log_path)) {}
    void start();
    void stop();
    const section_figures& figures() const { return figures_; }

  private:
    alloc_counts read_counts() const;
    uint64_t log_size() const;

    pid_t pid_;
    const volatile alloc_counts* counts_;
    std::string log_path_;
    uint64_t log_at_start_ = 0;
    std::chrono::steady_clock::time_point started_;
    cpu_sample cpu_at_start_;
    alloc_counts counts_at_start_{};
    section_figures figures_;
};

} // namespace bench
