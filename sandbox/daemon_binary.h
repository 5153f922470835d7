// SPDX-License-Identifier: MIT
// What a session executes: the daemon binary, or a wrapper (an emulator such
// as qemu-user) that is handed the daemon binary. Both are sealed copies in
// memory, never the host's files: a descriptor or /proc link inside the root
// that leads to them (the wrapper reads the daemon as /proc/self/fd/3) must
// not lead to anything of the host that can be written.
#pragma once

#include <string>
#include <vector>

#include "sandbox/unique_fd.h"

namespace sandbox {

// Where a wrapper finds the daemon binary: a descriptor the daemon inherits.
constexpr int WRAPPED_DAEMON_FD = 3;

struct launch_target {
    unique_fd exec_fd;   // what is executed: the daemon, or its wrapper
    unique_fd daemon_fd; // the daemon binary, handed to a wrapper; empty without one
    std::vector<std::string> argv;
    std::string exec_name; // the host path, for error lines
};

// Copies the daemon (and the wrapper, found on PATH like execvp would) into
// sealed memory files. Throws std::runtime_error with one line when a binary
// cannot be read.
launch_target prepare_launch_target(const std::string& daemon_path,
                                    const std::vector<std::string>& wrapper);

// A read-only, sealed in-memory copy of the file open at fd (close-on-exec):
// it cannot be written, truncated or grown through any descriptor or link.
// Returns an empty descriptor, errno set, on failure.
unique_fd sealed_copy(int fd, const char* name);

} // namespace sandbox
