// SPDX-License-Identifier: MIT
// The daemon a session runs: which binary, through which wrapper, on which
// root, from the tool's options and the environment. Shared by the commands
// and by serve.
#pragma once

#include <string>

#include "sandbox/daemon_session.h"

namespace peer_tool {

struct session_choice {
    std::string root_dir;       // --root
    std::string daemon_path;    // --daemon
    std::string daemon_wrapper; // --daemon-wrapper, split at blanks
    std::string root_size;      // --root-size ("" = the session's default)
    std::string card_size;      // --card-size ("" = the session's default)
};

// A size as --root-size and --card-size take it (a count of bytes with an
// optional k, m or g): "" when it is one, else why not.
std::string size_option_problem(const std::string& size);

// The options for sandbox::daemon_session. The environment names the daemon
// under test for whole test runs (REMOTEFS_DAEMON, REMOTEFS_DAEMON_WRAPPER);
// the options win over it. Throws std::runtime_error when no daemon is found.
sandbox::session_options session_options_for(const session_choice& choice);

} // namespace peer_tool
