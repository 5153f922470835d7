// SPDX-License-Identifier: MIT
#include "bench/server_link.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {
namespace {

// A wait looks at the server's life this often.
constexpr std::chrono::milliseconds LIFE_CHECK{200};

} // namespace

ssize_t server_link::fail(const std::string& why) {
    failure_ = why;
    return -1;
}

bool server_link::write_all(const uint8_t* bytes, size_t count) {
    // The server reads a frame whole only if it is written whole: one write
    // takes it all on a pty.
    while (count > 0) {
        const ssize_t put = ::write(fd_, bytes, count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            fail(std::string("write to the channel failed: ") + strerror(errno));
            return false;
        }
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

ssize_t server_link::read_some(uint8_t* buffer, size_t room, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{fd_, POLLIN, 0};
        const int ready =
            poll(&readable, 1,
                 static_cast<int>(std::max<int64_t>(0, std::min(left, LIFE_CHECK).count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return fail(std::string("poll of the channel: ") + strerror(errno));
        }
        if (ready == 0) {
            if (alive_ && !alive_()) {
                return fail("the server ended");
            }
            if (left <= LIFE_CHECK) {
                return 0;
            }
            continue;
        }
        // As much as the buffer takes, so "OK" and a whole reply usually
        // arrive in one read.
        const ssize_t got = ::read(fd_, buffer, room);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return fail("the channel closed");
        }
        return got;
    }
}

} // namespace bench
