// Frames on the channel: the checksum, the frame assembler that joins the
// loop's reads into one received packet, and send_frame for every reply.
#pragma once

#include <cstdint>

#include "service/wire.h"

enum frame_result : uint8_t {
    FRAME_OK = 0,           // frame complete and good; "OK" written
    FRAME_BAD_START = 1,    // first byte of a starting read is not 0xF5
    FRAME_BAD_MARK = 2,     // fourth byte is not 0xF5
    FRAME_BAD_LENGTH = 3,   // declared length does not fit the received packet
    FRAME_BAD_END = 4,      // byte after the checksum is not 0xF6
    FRAME_BAD_CHECKSUM = 5, // checksum byte differs from checksum8
    FRAME_TOO_SHORT = 6,    // a starting read of 5 bytes or fewer
    FRAME_OVERRUN = 7,      // a read holds more than the frame can take
    FRAME_PENDING = 8,      // frame not complete yet
};

// The one process-wide assembler. All zero at start.
struct frame_assembler {
    file_packet received; // length: declared L while pending, the packet's length after
    bool pending;
    uint16_t accumulated; // bytes stored after the frame head (packet, checksum, end marker)
};
extern frame_assembler assembler;

// Judges one read of the channel (count as an unsigned 16-bit number, so a
// failed read arrives as 65535). On a good frame writes "OK" to channel_fd and
// dispatches a kind-1 packet before returning.
frame_result assemble_frame(const uint8_t* bytes, uint16_t count);

// Wraps a reply that build_reply filled and writes it with a single write().
void send_frame(const file_packet& reply);
