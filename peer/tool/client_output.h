// SPDX-License-Identifier: MIT
// What serve has for its client and the client has not taken yet. The
// daemon's bytes are read as they come, whatever the client does, and wait
// here: a client that stops reading must never stop serve (its prompt, its
// signals) nor the daemon behind it. Bytes that wait too long, or too many
// of them, are the caller's to drop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "peer/frame_codec.h"

namespace peer_tool {

class client_output {
  public:
    using clock = std::chrono::steady_clock;

    client_output(size_t byte_limit, std::chrono::milliseconds stall_limit)
        : byte_limit_(byte_limit), stall_limit_(stall_limit) {}

    void add(const uint8_t* data, size_t count, clock::time_point now);
    // Writes what the non-blocking descriptor takes now. False on an error
    // other than "would block" (the client is gone).
    bool flush(int fd, clock::time_point now);
    bool waiting() const { return !pending_.empty(); }
    size_t size() const { return pending_.size(); }
    // Bytes have waited for the stall limit with none taken, or more than
    // the byte limit wait.
    bool stuck(clock::time_point now) const;
    // When stuck() turns true if nothing is taken until then.
    std::optional<clock::time_point> deadline() const;
    // Drops what waits; returns how many bytes that was.
    size_t discard();

  private:
    size_t byte_limit_;
    std::chrono::milliseconds stall_limit_;
    peer::bytes pending_;
    clock::time_point last_progress_{};
};

} // namespace peer_tool
