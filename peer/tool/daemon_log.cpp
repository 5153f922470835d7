// SPDX-License-Identifier: MIT
#include "peer/tool/daemon_log.h"

#include "peer/hex.h"

namespace peer_tool {
namespace {

// The main loop's line after each read of the channel, the last it prints
// for a request.
constexpr const char READ_LOGGED[] = "rFsi search ret ";

} // namespace

void daemon_log::note_write() {
    // What the idle hook took in just before this request: no look of its
    // own at the keeper's reports, as this runs for every request.
    last_write_at_ = taken_.size();
    ++unlogged_reads_;
}

void daemon_log::settle() {
    while (unlogged_reads_ > 0) {
        const size_t at = session_.wait_for_stdout(READ_LOGGED, logged_to_, limit_);
        if (at == std::string::npos) {
            // Two writes read at once, or the daemon has ended: nothing more
            // comes for them.
            unlogged_reads_ = 0;
            break;
        }
        const size_t end = session_.wait_for_stdout("\n", at, limit_);
        logged_to_ = end == std::string::npos ? at : end;
        --unlogged_reads_;
    }
    // A write the daemon took in several reads logged more than one line:
    // count them all, so the next write waits for its own.
    const std::string& text = session_.stdout_text();
    for (size_t at = text.find(READ_LOGGED, logged_to_); at != std::string::npos;
         at = text.find(READ_LOGGED, logged_to_)) {
        const size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            break;
        }
        logged_to_ = end + 1;
    }
}

const std::string& daemon_log::stdout_text() {
    settle();
    return session_.stdout_text();
}

std::string daemon_log::of_last_request() {
    const std::string& text = stdout_text();
    return last_write_at_ < text.size() ? text.substr(last_write_at_) : std::string();
}

std::string plain_lines(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        size_t first = at;
        size_t last = end;
        // The '\r' of the "\n\r" before this line, and of a "\r\n" ending it.
        if (first < last && text[first] == '\r' && first > 0) {
            ++first;
        }
        if (first < last && text[last - 1] == '\r') {
            --last;
        }
        out += peer::escape_text(text.substr(first, last - first));
        out += '\n';
        at = end + 1;
    }
    return out;
}

} // namespace peer_tool
