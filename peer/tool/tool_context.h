// SPDX-License-Identifier: MIT
// What every command of the tool works with: the client, the daemon session
// (absent when driving a real board's channel), the remote working directory
// the tool keeps for relative paths, and where local paths resolve.
#pragma once

#include <string>

#include "peer/client.h"
#include "peer/tool/local_paths.h"
#include "protocol/protocol.h"
#include "sandbox/daemon_session.h"

namespace peer_tool {

class daemon_log;

struct tool_context {
    tool_context(peer::client& channel, sandbox::daemon_session* daemon)
        : client(channel), session(daemon) {}

    peer::client& client;
    sandbox::daemon_session* session; // nullptr with --channel
    // Relative remote paths are joined to this here and sent absolute: the
    // service's own working directory moves back to the ufs root after every
    // listing, so it cannot carry the user's cd. Always ends in '/'.
    std::string remote_cwd = RFS_UFS_ROOT;
    local_paths local;
    daemon_log* log = nullptr;  // the daemon's log, read settled; nullptr with --channel
    bool progress_bars = false; // standard error is a terminal
    bool columns = false;       // standard output is a terminal: ls prints columns
    // The daemon's session ends with this command line or batch (at the
    // prompt it lasts until quit; a real board's channel has none), and
    // whether its root outlives it (--root DIR). The card is a tmpfs of the
    // session either way.
    bool session_ends_with_run = false;
    bool root_kept = false;
};

} // namespace peer_tool
