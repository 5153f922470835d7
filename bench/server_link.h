// SPDX-License-Identifier: MIT
// The bench's end of a server's channel (the pty master), shared by the
// channel protocol's transport and the SFTP client: whole writes, and reads
// that wait at most a given time and stop at once when the server has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace bench {

class server_link {
  public:
    // `alive` tells whether the server still runs.
    server_link(int fd, std::function<bool()> alive) : fd_(fd), alive_(std::move(alive)) {}

    // Writes all of bytes; false (and failure() says why) when the channel
    // fails.
    bool write_all(const uint8_t* bytes, size_t count);
    // Waits at most `wait` for bytes and reads what is there, at most room:
    // the count, 0 when none came in time, -1 (failure() says why) when the
    // channel closed, failed or the server ended.
    ssize_t read_some(uint8_t* buffer, size_t room, std::chrono::milliseconds wait);

    const std::string& failure() const { return failure_; }

  private:
    ssize_t fail(const std::string& why);

    int fd_;
    std::function<bool()> alive_;
    std::string failure_;
};

} // namespace bench
