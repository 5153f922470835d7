// Whole writes on the pipes between the tool, the keeper and the daemon.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace sandbox {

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

} // namespace sandbox
