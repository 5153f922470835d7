// SPDX-License-Identifier: MIT
// The emulated daemon's log as the tool reads it. The daemon prints its last
// line for a request ("rFsi search ret N") after the reply has gone out, so
// a reader that looks right after a reply may miss it; this waits until the
// daemon has logged the end of every read of what the tool wrote.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "sandbox/daemon_session.h"

namespace peer_tool {

class daemon_log {
  public:
    daemon_log(sandbox::daemon_session& session, std::chrono::milliseconds limit)
        : session_(session), limit_(limit), taken_(session.stdout_text()) {}

    // The tool is about to write bytes to the channel: the daemon will read
    // them at least once, and log the end of that read.
    void note_write();
    // Waits (at most the limit) until the daemon logged the end of every read
    // of what was written so far.
    void settle();
    // Everything printed on standard output, settled first.
    const std::string& stdout_text();
    // What the daemon printed since the last write began, settled first.
    std::string of_last_request();

  private:
    sandbox::daemon_session& session_;
    std::chrono::milliseconds limit_;
    // The session's text as far as it was taken in: the client's idle hook
    // takes it in before every request.
    const std::string& taken_;
    size_t unlogged_reads_ = 0; // writes whose read has not been logged yet
    size_t logged_to_ = 0;      // offset past the last read's line counted
    size_t last_write_at_ = 0;  // where the log stood when the last write began
};

// The daemon's log for a person: its "\n\r" line ends as plain line feeds,
// a last line ended, and every other control byte escaped (the log quotes the
// paths the peer sent).
std::string plain_lines(const std::string& text);

} // namespace peer_tool
