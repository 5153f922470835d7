// SPDX-License-Identifier: MIT
#include "sandbox/keeper_reports.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sandbox/fd_io.h"
#include "sandbox/keeper.h"

namespace sandbox {

// Rebuilds the keeper's records from a non-blocking pipe. take drains the pipe into inbox_, and
// parse moves whole records from there into the public fields. await puts a wait for readability
// in front of take, and wait_for loops over both until a text turns up. attach comes first:
// without a descriptor take does nothing and await returns false.
void keeper_reports::attach(unique_fd records) {
    records_ = std::move(records);
    set_nonblocking(records_.get());
}

void keeper_reports::parse() {
    size_t at = 0;
    while (inbox_.size() - at >= sizeof(keeper_record_header)) {
        keeper_record_header header{};
        memcpy(&header, inbox_.data() + at, sizeof header);
        const bool output =
            header.kind == RECORD_DAEMON_STDOUT || header.kind == RECORD_DAEMON_STDERR;
        const size_t payload = output ? static_cast<size_t>(header.value) : 0;
        if (inbox_.size() - at - sizeof header < payload) {
            break;
        }
        const char* data = inbox_.data() + at + sizeof header;
        switch (header.kind) {
        case RECORD_DAEMON_PID:
            daemon = header.value;
            break;
        case RECORD_DAEMON_STATUS:
            daemon_ended = true;
            daemon_status = header.value;
            break;
        case RECORD_DAEMON_STDOUT:
            out.append(data, payload);
            break;
        case RECORD_DAEMON_STDERR:
            err.append(data, payload);
            break;
        case RECORD_ROOT_BOUND:
            root_bound_reached = true;
            fprintf(stderr,
                    "throw-away root: WARNING: the session added more than its bound to "
                    "its --root directory: %s\n",
                    header.value == ROOT_MADE_READ_ONLY
                        ? "the directory is read-only inside from now on"
                        : "a file was open for writing, so the daemon was ended");
            break;
        default:
            break;
        }
        at += sizeof header + payload;
    }
    inbox_.erase(0, at);
}

void keeper_reports::take() {
    if (!records_) {
        return;
    }
    char chunk[8192];
    for (;;) {
        const ssize_t got = read(records_.get(), chunk, sizeof chunk);
        if (got > 0) {
            inbox_.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0) {
            keeper_gone_ = true;
        }
        break;
    }
    parse();
}

bool keeper_reports::await(std::chrono::steady_clock::time_point deadline) {
    if (!records_ || keeper_gone_ || !wait_readable(records_.get(), deadline)) {
        return false;
    }
    // Meeting end of file here still returns true, so the last records get looked at; the next
    // call returns false.
    take();
    return true;
}

size_t keeper_reports::wait_for(const std::string& text, const std::string& needle, size_t from,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // text must be out or err itself, not a copy, as parse grows it from here.
        take();
        if (from <= text.size()) {
            const size_t at = text.find(needle, from);
            if (at != std::string::npos) {
                // Searching "boot ok" for "ok" from 0 finds it at 5 and returns 7, a fitting from
                // for a later search.
                return at + needle.size();
            }
        }
        // The status comes after all the daemon wrote: nothing more to wait for.
        if (daemon_ended || !await(deadline)) {
            return std::string::npos;
        }
    }
}

} // namespace sandbox
