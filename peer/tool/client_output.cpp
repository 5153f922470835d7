// SPDX-License-Identifier: MIT
#include "peer/tool/client_output.h"

#include <unistd.h>

#include <cerrno>

namespace peer_tool {

// Queues bytes for a descriptor and tracks how long its reader has taken none. flush removes what
// was written and moves last_progress_, from which stuck and deadline measure. add moves it only
// when the queue was empty, so new bytes cannot postpone the stall limit.
void client_output::add(const uint8_t* data, size_t count, clock::time_point now) {
    if (pending_.empty()) {
        last_progress_ = now; // the wait starts with the first byte that waits
    }
    pending_.insert(pending_.end(), data, data + count);
}

bool client_output::flush(int fd, clock::time_point now) {
    while (!pending_.empty()) {
        const ssize_t done = write(fd, pending_.data(), pending_.size());
        if (done > 0) {
            pending_.erase(pending_.begin(), pending_.begin() + done);
            last_progress_ = now;
            continue;
        }
        if (done < 0 && errno == EINTR) {
            continue;
        }
        // A full descriptor counts as success with bytes still queued; a later flush goes on from
        // there.
        return done < 0 && errno == EAGAIN;
    }
    return true;
}

bool client_output::stuck(clock::time_point now) const {
    // The >= matches deadline(), so a caller waking exactly then finds this true.
    return !pending_.empty() &&
           (pending_.size() > byte_limit_ || now >= last_progress_ + stall_limit_);
}

std::optional<client_output::clock::time_point> client_output::deadline() const {
    if (pending_.empty()) {
        return std::nullopt;
    }
    return last_progress_ + stall_limit_;
}

size_t client_output::discard() {
    const size_t count = pending_.size();
    pending_.clear();
    return count;
}

} // namespace peer_tool
