// SPDX-License-Identifier: MIT
// Starts one server under test in a throw-away root (sandbox/throwaway_root.h)
// with its channel on a raw pseudo-terminal (sandbox/raw_pty.h) whose master
// is the bench's end. No server of the bench ever runs outside such a root.
//
// Process chain: bench -> outside helper (unshares, waits: the sandbox's
// fork_into_root) -> init of the new PID namespace (prepares the fixture,
// reaps) -> the server. The server is not the namespace's init, so SIGTERM
// reaches it and tools such as valgrind and strace can finish their reports.
// Unlike sandbox::daemon_session, which relays the daemon's output through a
// pty and runs it as the namespace's init, this runs any of the three servers
// alike, with standard output to a file inside the root as under a service
// manager (fully buffered), which the figures depend on.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "sandbox/raw_pty.h"
#include "sandbox/unique_fd.h"

namespace bench {

enum class channel_mode {
    device, // pty slave bound onto /dev/smd8; standard input /dev/null
    stdio,  // pty slave as standard input and output
};

struct launch_plan {
    std::string name;              // for messages
    std::vector<std::string> argv; // argv[0] is a path inside the root
    channel_mode channel = channel_mode::device;
    // Host files copied into the root before the start: {host path, path inside}.
    std::vector<std::pair<std::string, std::string>> install;
    std::vector<std::string> environment; // "NAME=value", added to a minimal one
    // Standard output goes to this file inside the root, as under a service
    // manager (its directories made); "" sends it to /dev/null. Device mode
    // only.
    std::string stdout_path;
    // Or this descriptor of the bench (a pipe, the host's /dev/null), when
    // not -1. Device mode only.
    int stdout_fd = -1;
    // "" = a fresh tmpfs as "/"; else this host directory becomes "/".
    std::string host_root_dir;
    // Runs inside the root, before the server starts: builds its fixture.
    // Returns "" or one line saying what failed.
    std::function<std::string()> prepare;
    // Descriptors the server inherits at the same numbers.
    std::vector<int> keep_fds;
};

class server_process {
  public:
    // Throws std::runtime_error with one line when the root or the server
    // cannot be started.
    explicit server_process(const launch_plan& plan);
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    int channel() const { return pty_.master.get(); }
    pid_t pid() const { return server_pid_; }
    const std::string& name() const { return name_; }
    // A path inside the server's root as the host reaches it while it runs.
    std::string host_path(const std::string& inside) const;

    // SIGTERM, then SIGKILL after `limit`; waits until the namespace is gone.
    // Returns everything the server wrote to standard error.
    std::string stop(std::chrono::milliseconds limit = std::chrono::seconds(30));

  private:
    void drain_stderr();

    std::string name_;
    // The bench holds the slave too, so its raw settings stay in force
    // whether or not the server has opened it yet.
    sandbox::raw_pty pty_;
    sandbox::unique_fd stderr_pipe_;
    std::string stderr_text_;
    pid_t helper_pid_ = -1;
    pid_t server_pid_ = -1;
    bool stopped_ = false;
};

} // namespace bench
