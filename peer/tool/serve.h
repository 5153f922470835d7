// SPDX-License-Identifier: MIT
// remotefs-peer serve: the emulated board open to any client. It starts the
// daemon in a throw-away root and offers the host side of its channel at
// PATH (a link to a raw pty, or a Unix socket), handing the daemon each frame
// the client sends in one write, as the board's channel does, and printing a
// live trace of both directions and the daemon's log. docs/host-emulation.md
// describes it for users.
#pragma once

#include <string>
#include <vector>

#include "peer/tool/session_start.h"

namespace peer_tool {

// words[0] is "serve"; `session` holds what the tool's own options chose, and
// serve's options may name them again. Returns the exit status.
int run_serve(const session_choice& session, const std::vector<std::string>& words);

} // namespace peer_tool
