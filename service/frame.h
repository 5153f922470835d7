// SPDX-License-Identifier: MIT
// Frames on the channel: the frame assembler that joins the
// loop's reads into one received packet, and send_frame for every reply.
#pragma once

#include <cstdint>

#include "service/file_packet.h"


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

// Wraps a reply that build_reply filled and writes it with a single write().
void send_frame(const file_packet& reply);
