// SPDX-License-Identifier: MIT
// What the kernel tells about a running server: CPU time spent and peak
// resident memory, read from /proc of the host's PID namespace.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace bench {

struct cpu_sample {
    // user + system time from /proc/<pid>/stat, in clock ticks turned into ns
    uint64_t stat_ns = 0;
    uint64_t user_ns = 0; // its user part

    // the same quantity from /proc/<pid>/schedstat: on-CPU time in ns, not
    // rounded to ticks (utime + stime are this total split by tick samples)
    uint64_t runtime_ns = 0;
};

// Throws std::runtime_error when the process is gone.
cpu_sample sample_cpu(pid_t pid);

// Waits (up to `limit_ms`) until the process sleeps, so that CPU figures
// include the tail of the request it was finishing.
void wait_until_sleeping(pid_t pid, int limit_ms);

// VmHWM of /proc/<pid>/status in KiB.
uint64_t peak_rss_kib(pid_t pid);

// The pids listed in /proc/<pid>/task/<pid>/children.
std::string children_of(pid_t pid);

} // namespace bench
