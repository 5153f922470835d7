// SPDX-License-Identifier: MIT
// Small descriptor helpers shared by the tool's side of a session, the
// keeper and the daemon's start in the root.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

namespace sandbox {

inline std::string errno_text() {
    return strerror(errno);
}

inline void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Opens the directory at `at` for reading without moving its access time
// (the host's look at a --root DIR must not change what the daemon then
// reports of the user's files); where O_NOATIME is not this user's to ask,
// as a plain open.
inline int open_directory_unseen(int at) {
    const int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOATIME);
    return fd >= 0 || errno != EPERM ? fd : openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Writes all of data unless the descriptor fails or is closed; retried after
// signals. A setup line that cannot be written has no one left to read it.
inline void write_all(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
}

inline void report_line(int fd, const std::string& line) {
    write_all(fd, line.data(), line.size());
}

// Everything until the end or a failure; retried after signals. For a
// child's report pipe, which ends when the child does.
inline std::string read_to_end(int fd) {
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
}

// Waits until fd is readable or the deadline passes; true when readable (or
// hung up, which a read then reports).
inline bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1,
                               left <= 0        ? 0
                               : left > INT_MAX ? INT_MAX
                                                : static_cast<int>(left));
        if (ready > 0) {
            return true;
        }
        if (ready == 0 || errno != EINTR) {
            return false;
        }
    }
}

} // namespace sandbox
