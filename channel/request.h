// SPDX-License-Identifier: MIT
// A request as its handler sees it, and the bounded reader of its fields.
// Every handler takes the one view; the dispatcher makes it from the
// received packet.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

#include "channel/file_packet.h"

struct request_view {
    int32_t descriptor; // the header's whole fd field: a descriptor command's descriptor
    int8_t tag;         // its low byte: a path command's tag, echoed in the reply
    const uint8_t* data;
    uint16_t length; // data bytes, the header not counted
    // The wall clock when the request's frame was complete, before the
    // dispatcher's sync(): what the listing's idle limit measures against,
    // so that a slow sync() is not counted as the client's delay.
    timeval arrived{};
};

inline request_view view_of(const file_packet& packet, const timeval& arrived = {}) {
    return {packet_fd(packet), packet_fdpos(packet), packet.data, packet_data_length(packet),
            arrived};
}

// Reads fields at the offsets protocol/ names, from the start of the data or
// from its end, and never outside it: a field that does not lie wholly within
// the data reads as 0 and marks the reader failed. A handler reads every
// field it needs, then looks at failed() once.
class request_fields {
  public:
    explicit request_fields(const request_view& request)
        : data_(request.data), length_(request.length) {}

    // A length rule of the command: any other length fails the reader too.
    void require_length(uint16_t length) { failed_ = failed_ || length_ != length; }

    uint32_t le32(size_t offset) { return within(offset, 4) ? rfs_load_le32(data_ + offset) : 0; }
    int32_t le32_signed(size_t offset) { return static_cast<int32_t>(le32(offset)); }
    // Fields located from the end: the one at distance starts at length - distance.
    uint32_t le32_from_end(size_t distance) { return le32(from_end(distance)); }
    uint8_t byte_from_end(size_t distance) {
        const size_t offset = from_end(distance);
        return within(offset, 1) ? data_[offset] : 0;
    }

    bool failed() const { return failed_; }

  private:
    // Past any data when the distance is longer than the data.
    size_t from_end(size_t distance) const {
        return distance <= length_ ? length_ - distance : SIZE_MAX;
    }
    bool within(size_t offset, size_t size) {
        const bool inside = offset <= length_ && size <= length_ - offset;
        failed_ = failed_ || !inside;
        return inside;
    }

    const uint8_t* data_;
    uint16_t length_;
    bool failed_ = false;
};

// The one shape of every command handler: it reads its request, does its one
// job, answers once (or, where the protocol says so, not at all) and returns.
using command_handler = void (*)(const request_view& request);
