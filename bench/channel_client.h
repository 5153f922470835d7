// SPDX-License-Identifier: MIT
// The client side of the channel protocol, as lean as the bench needs it:
// one request in flight, each answered by "OK" and one reply frame. Used for
// the daemon and the floor alike, so both see the same client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "protocol/protocol.h"

namespace bench {

// A checked reply, its data still in the client's receive buffer (valid
// until the next transact).
struct reply_view {
    int8_t status = RFS_STATUS_FAILED;
    const uint8_t* data = nullptr;
    uint16_t length = 0; // data bytes
};

class channel_client {
  public:
    // `alive` tells whether the server still runs, so a dead one fails the
    // wait at once rather than after the limit.
    channel_client(int fd, std::chrono::milliseconds reply_limit, std::function<bool()> alive);

    // Sends one request (origin 0x10 for path commands, 0x00 for descriptor
    // commands) and waits for its acknowledgement and its reply. Throws
    // std::runtime_error when either is missing, late or malformed.
    reply_view transact(uint8_t cmd, int32_t fd_field, const uint8_t* data, uint16_t length);

    uint64_t requests() const { return requests_; }

  private:
    void write_all(const uint8_t* bytes, size_t count);
    // Reads until "OK" and the whole reply frame are in rx_; returns the size
    // of the exchange.
    size_t receive_exchange(uint8_t cmd);

    int fd_;
    std::chrono::milliseconds reply_limit_;
    std::function<bool()> alive_;
    uint8_t tx_[RFS_MAX_FRAME_SIZE];
    uint8_t rx_[RFS_FRAME_ACK_SIZE + RFS_MAX_FRAME_SIZE];
    uint64_t requests_ = 0;
};

} // namespace bench
