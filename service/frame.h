// SPDX-License-Identifier: MIT
// The frame assembler: joins the loop's reads of the channel into one
// received packet and hands a good one to the dispatcher. Replies go out
// through channel/reply.h.
#pragma once

#include <cstdint>

#include "channel/file_packet.h"

// The one process-wide assembler, owned by frame.cpp. All zero at start.
struct frame_assembler {
    file_packet received; // length: declared L while pending, the packet's length after
    bool pending;
    uint16_t accumulated; // bytes stored after the frame head (packet, checksum, end marker)
};
const frame_assembler& assembler_state();
// Drops any pending frame.
void reset_frame_assembler();

// Judges one read of the channel (count as an unsigned 16-bit number, so a
// failed read arrives as 65535). On a good frame writes "OK" to channel_fd and
// dispatches a kind-1 packet before returning.
rfs_frame_result assemble_frame(const uint8_t* bytes, uint16_t count);
