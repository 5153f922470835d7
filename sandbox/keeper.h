// SPDX-License-Identifier: MIT
// The two processes behind a daemon_session. The keeper enters the new
// namespaces, forks the daemon as the first process of the new PID
// namespace, relays the daemon's output, reaps it and reports its status,
// and stays until the tool ends the session, holding the namespaces (and so
// the tree the daemon left) open for inspection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sandbox/daemon_binary.h"
#include "sandbox/daemon_filter.h"
#include "sandbox/throwaway_root.h"
#include "sandbox/unique_fd.h"

namespace sandbox {

// The keeper's reports to the tool form one byte stream of records, so the
// daemon's exit status always arrives after everything it printed.
enum keeper_record_kind : int32_t {
    RECORD_DAEMON_PID = 1,    // value: the daemon's pid as the tool sees it
    RECORD_DAEMON_STATUS = 2, // value: its waitpid() status
    RECORD_DAEMON_STDOUT = 3, // value: count of payload bytes that follow
    RECORD_DAEMON_STDERR = 4, // value: count of payload bytes that follow
    RECORD_ROOT_BOUND = 5,    // value: ROOT_MADE_READ_ONLY or ROOT_DAEMON_ENDED
};
struct keeper_record_header {
    int32_t kind;
    int32_t value;
};
// What the keeper did when the session took its bound of a --root DIR.
constexpr int32_t ROOT_MADE_READ_ONLY = 1;
constexpr int32_t ROOT_DAEMON_ENDED = 2;

// Everything the keeper and the daemon need, prepared by the tool before it
// forks the keeper. The descriptors are the tool's; the keeper closes what it
// does not keep.
struct launch_plan {
    root_layout root;
    launch_target target;
    std::vector<std::string> environment; // the daemon's whole environment
    daemon_calls calls;                   // what its system call filter allows
    int log_master = -1;                  // the daemon's standard output, read by the keeper
    int log_slave = -1;
    int stderr_read = -1;
    int stderr_write = -1;
    int stdin_read = -1;     // an empty pipe
    int setup_write = -1;    // the line of a failed setup; end of file at exec
    int records_write = -1;  // keeper records to the tool
    int control_read = -1;   // end of file: end the session
    int root_dir_fd = -1;    // a --root DIR, open on the host
    uint64_t root_bound = 0; // what the session may add to it; 0: no bound
    pid_t tool_pid = 0;
};

// Runs in the keeper, the tool's forked child. Never returns.
[[noreturn]] void run_keeper(launch_plan& plan);

} // namespace sandbox
