// SPDX-License-Identifier: MIT
// Turns the bench's runs into the tables it prints: the main table with the
// ratios, the targets, allocations, system calls and instructions per unit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bench/servers.h"
#include "bench/workloads.h"

namespace bench {

// The median figures of the timing runs of one server on one workload.
struct summary {
    uint64_t units = 0;
    uint64_t requests = 0;
    double units_per_second = 0;
    double cpu_us_per_unit = 0;      // schedstat
    double cpu_stat_us_per_unit = 0; // utime + stime, tick resolution
    double user_share = 0;           // utime / (utime + stime), all runs together
    double peak_rss_kib = 0;
    double log_bytes_per_unit = 0;
    int runs = 0;
    // Each run's figures in round order, for ratios paired by round.
    std::vector<double> run_rates;
    std::vector<double> run_cpus;
};

// Per-unit figures of a tool (allocations, system calls, instructions) for
// one server on one kind of workload, by name ("malloc", "read", "Ir").
struct per_unit {
    std::map<std::string, double> counts;
    std::string note; // e.g. how it was derived, or why it is missing
};

struct report_data {
    bool quick = false; // sizes too small to judge targets
    std::string date;
    std::string machine;
    std::vector<workload> workloads;
    std::map<std::pair<std::string, server_kind>, summary> timing;
    std::map<std::pair<std::string, server_kind>, per_unit> allocations;  // by workload id
    std::map<std::pair<std::string, server_kind>, per_unit> syscalls;     // by workload kind
    std::map<std::pair<std::string, server_kind>, per_unit> instructions; // by workload kind
    std::map<std::string, uint64_t> binary_sizes;
    std::vector<std::string> failures;
};

summary summarize(const std::vector<run_record>& runs);
void print_report(std::ostream& out, const report_data& data);

} // namespace bench
