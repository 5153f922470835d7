// SPDX-License-Identifier: MIT
// The three servers under test and the tools that can wrap them, and one
// run: a server started in a throw-away root with a workload's fixture,
// driven through the workload, measured and stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "bench/meter.h"
#include "bench/workloads.h"

namespace bench {

enum class server_kind {
    daemon,
    floor,
    sftp,
    floor_without_sync, // the floor less the sync() of path commands
};
constexpr server_kind ALL_SERVERS[] = {server_kind::daemon, server_kind::floor, server_kind::sftp,
                                       server_kind::floor_without_sync};

// The floor without sync() is only of interest where path commands repeat.
bool runs_workload(server_kind server, const workload& work);

enum class tool_kind {
    none,
    alloc_counter, // LD_PRELOAD that counts heap allocations
    strace,        // strace -c -f: system calls by name
    callgrind,     // valgrind --tool=callgrind: user-space instructions
};

struct server_paths {
    std::string daemon;        // morvash-remotefs, host path
    std::string floor;         // remotefs-floor, host path
    std::string sftp_server;   // a path that exists inside the root too (/usr is bound)
    std::string alloc_counter; // the preload library, host path
    std::string scratch;       // host directory for disk-backed roots
};

const char* server_label(server_kind kind);

struct run_record {
    server_kind server = server_kind::daemon;
    std::string workload_id;
    workload_result result;
    section_figures figures;
    uint64_t peak_rss_kib = 0;
    std::string failure; // "" when every answer was right
    std::string stderr_text;
};

// Starts `server` (wrapped by `tool`) with the workload's fixture, runs the
// workload and stops the server. Never throws: a failure is recorded.
run_record run_once(server_kind server, tool_kind tool, const workload& work,
                    const server_paths& paths);

} // namespace bench
