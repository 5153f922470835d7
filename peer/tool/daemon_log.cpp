// SPDX-License-Identifier: MIT
#include "peer/tool/daemon_log.h"

#include <algorithm>

#include "peer/client.h"
#include "peer/hex.h"
#include "peer/tool/interrupt.h"

namespace peer_tool {
namespace {

// The main loop's line after each read of the channel, the last it prints
// for a request.
constexpr const char READ_LOGGED[] = "rFsi search ret ";
// How often a wait for the daemon's lines looks again without news.
constexpr std::chrono::milliseconds WAIT_SLICE{50};

using clock = std::chrono::steady_clock;

} // namespace

void daemon_log::take() {
    session_.take_logs(taken_out_, taken_err_);
    out_.append(taken_out_);
    err_.append(taken_err_);
}

void daemon_log::note_write() {
    // What the idle hook took in just before this request: no look of its
    // own at the keeper's reports, as this runs for every request.
    last_write_at_ = out_.end();
    ++unlogged_reads_;
}

size_t daemon_log::wait_for(const std::string& needle, size_t from,
                            std::chrono::milliseconds limit) {
    auto deadline = clock::now() + limit;
    const unsigned interrupts = interrupt_count();
    bool interrupted = false;
    for (;;) {
        take();
        const size_t at = out_.find(needle, from);
        if (at != std::string::npos) {
            return at + needle.size();
        }
        if (!interrupted && interrupt_count() != interrupts) {
            // Ctrl-C: the daemon's lines are still worth a moment, no more.
            interrupted = true;
            deadline = std::min(deadline, clock::now() + peer::INTERRUPT_GRACE);
        }
        const auto now = clock::now();
        if (now >= deadline) {
            return std::string::npos;
        }
        // Wakes at the daemon's next line feed; at once when it has ended.
        const auto slice = std::min(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), WAIT_SLICE);
        if (session_.wait_for_stdout("\n", 0, slice) == std::string::npos && !session_.running()) {
            take();
            const size_t last = out_.find(needle, from);
            return last == std::string::npos ? last : last + needle.size();
        }
    }
}

void daemon_log::settle() {
    while (unlogged_reads_ > 0) {
        const size_t at = wait_for(READ_LOGGED, logged_to_, limit_);
        if (at == std::string::npos) {
            // Two writes read at once, or the daemon has ended: nothing more
            // comes for them.
            unlogged_reads_ = 0;
            break;
        }
        const size_t end = wait_for("\n", at, limit_);
        logged_to_ = end == std::string::npos ? at : end;
        --unlogged_reads_;
    }
    // A write the daemon took in several reads logged more than one line:
    // count them all, so the next write waits for its own.
    take();
    for (size_t at = out_.find(READ_LOGGED, logged_to_); at != std::string::npos;
         at = out_.find(READ_LOGGED, logged_to_)) {
        const size_t end = out_.find("\n", at);
        if (end == std::string::npos) {
            break;
        }
        logged_to_ = end + 1;
    }
}

const log_tail& daemon_log::out() {
    settle();
    return out_;
}

const log_tail& daemon_log::err() {
    settle();
    return err_;
}

std::string daemon_log::of_last_request() {
    settle();
    return out_.since(last_write_at_);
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

std::string dropped_note(const log_tail& tail) {
    if (tail.dropped() == 0) {
        return {};
    }
    return "(the daemon's first " + std::to_string(tail.dropped()) +
           " bytes are no longer kept: the tool keeps its last " +
           std::to_string(LOG_TAIL_BYTES / 1024) + " KiB)\n";
}

} // namespace peer_tool
