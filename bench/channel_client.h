// SPDX-License-Identifier: MIT
// The client side of the channel protocol for the bench: the C client
// (client/rfs_client.h) on a transport over the server's channel. Used for
// the daemon and the floor alike, so both see the same client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "bench/server_link.h"
#include "client/rfs_client.h"

namespace bench {

class channel_client {
  public:
    // `reply_limit` is the C client's time-out of each exchange; `alive`
    // tells whether the server still runs, so a dead one fails the wait at
    // once rather than after the limit.
    channel_client(int fd, std::chrono::milliseconds reply_limit, std::function<bool()> alive);
    channel_client(const channel_client&) = delete;
    channel_client& operator=(const channel_client&) = delete;

    rfs_client* core() { return &core_; }
    // Throws std::runtime_error naming `what` unless result is one of the
    // two the caller accepts (RFS_OK, and RFS_FAILED when failed_ok).
    void check(int result, const std::string& what, bool failed_ok = false) const;

    // Frames written to the server: requests, and fences if any.
    uint64_t requests() const { return requests_; }

  private:
    static int32_t write_channel(void* user, const uint8_t* bytes, size_t count);
    static int32_t read_channel(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms);
    static uint32_t clock_ms(void* user);

    server_link link_;
    rfs_client core_{};
    bool sending_ = false; // the last call of the C client was a write
    uint64_t requests_ = 0;
};

} // namespace bench
