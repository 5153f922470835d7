// SPDX-License-Identifier: MIT
// The fixture of conversation-style end-to-end tests: the daemon under test in
// a throw-away root, and a peer client on its channel.
#pragma once

#include <cstddef>
#include <string>

#include "peer/client.h"
#include "sandbox/daemon_session.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {

struct conversation_base {
    sandbox::daemon_session session{daemon_options()};
    peer::client client{session.channel()};
    conversation_base() {
        // Keeps the log drained while the client waits for a reply.
        client.set_idle_hook([this] { session.stdout_text(); });
    }
    size_t log_size() { return session.stdout_text().size(); }
    std::string log_since(size_t from) { return session.stdout_text().substr(from); }
};

} // namespace e2e
