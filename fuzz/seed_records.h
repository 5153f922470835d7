// SPDX-License-Identifier: MIT
// The record format the fuzzers read (a little-endian 16-bit word, then that
// many bytes), for the programs that write their inputs.
#pragma once

#include <cstdint>

#include "peer/frame_codec.h"
#include "peer/request_data.h"

namespace fuzz {

inline void add_word(peer::bytes& out, uint16_t word) {
    out.push_back(static_cast<uint8_t>(word));
    out.push_back(static_cast<uint8_t>(word >> 8));
}

inline void add_record(peer::bytes& out, const peer::bytes& payload) {
    add_word(out, static_cast<uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
}

// A request packet as the client sends it.
inline peer::bytes request(uint8_t cmd, int32_t fd, const peer::bytes& data = {}) {
    return peer::build_packet(cmd, fd, data, peer::request_origin(cmd));
}

} // namespace fuzz
