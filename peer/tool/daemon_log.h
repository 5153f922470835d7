// SPDX-License-Identifier: MIT
// The emulated daemon's log as the tool reads it. The daemon prints its last
// line for a request ("rFsi search ret N") after the reply has gone out, so
// a reader that looks right after a reply may miss it; this waits until the
// daemon has logged the end of every read of what the tool wrote. The tool
// keeps only the log's tail (log_tail.h): the session hands every byte
// over as it comes and forgets it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "peer/tool/log_tail.h"
#include "sandbox/daemon_session.h"

namespace peer_tool {

class daemon_log {
  public:
    daemon_log(sandbox::daemon_session& session, std::chrono::milliseconds limit)
        : session_(session), limit_(limit) {}

    // Takes what the daemon printed since the last call, without waiting: as
    // often as the tool waits on the board, so the daemon never blocks on a
    // full log and the session holds nothing.
    void take();
    // The tool is about to write bytes to the channel: the daemon will read
    // them at least once, and log the end of that read.
    void note_write();
    // Waits (at most the limit, less at a Ctrl-C during it) until the daemon
    // logged the end of every read of what was written so far.
    void settle();
    // Waits (at most `limit`, less at a Ctrl-C during it) until standard output holds
    // `needle` at or after position `from`; returns the position just past
    // it, or npos.
    size_t wait_for(const std::string& needle, size_t from, std::chrono::milliseconds limit);
    // The kept tails of standard output and error, settled first.
    const log_tail& out();
    const log_tail& err();
    // What the daemon printed since the last write began, settled first.
    std::string of_last_request();

  private:
    sandbox::daemon_session& session_;
    std::chrono::milliseconds limit_;
    log_tail out_, err_;
    std::string taken_out_, taken_err_; // what the session handed over last
    size_t unlogged_reads_ = 0;         // writes whose read has not been logged yet
    size_t logged_to_ = 0;              // position past the last read's line counted
    size_t last_write_at_ = 0;          // where the log stood when the last write began
};

// The daemon's log for a person: its "\n\r" line ends as plain line feeds,
// a last line ended, and every other control byte escaped (the log quotes the
// paths the peer sent).
std::string plain_lines(const std::string& text);

// The line `log` puts before a tail that no longer starts at the daemon's
// first byte; "" when it does.
std::string dropped_note(const log_tail& tail);

} // namespace peer_tool
