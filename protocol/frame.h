/* SPDX-License-Identifier: MIT */
/* The frame around every packet, in both directions:
 *   F5 | L high | L low | F5 | L packet bytes | rfs_checksum8 | F6
 * The length is big-endian, unlike everything inside the packet. Every good
 * frame is answered first with the two bare bytes "OK". */
#ifndef RFS_PROTOCOL_FRAME_H
#define RFS_PROTOCOL_FRAME_H

#include "protocol/portable.h"

RFS_CONSTANT(uint8_t, RFS_FRAME_START, 0xF5)
RFS_CONSTANT(uint8_t, RFS_FRAME_END, 0xF6)
RFS_CONSTANT(uint16_t, RFS_FRAME_HEAD_SIZE, 4)
RFS_CONSTANT(uint16_t, RFS_FRAME_OVERHEAD, 6)        /* head, checksum, end marker */
RFS_CONSTANT(uint16_t, RFS_FRAME_LENGTH_LIMIT, 1500) /* the head's length test */
RFS_CONSTANT(size_t, RFS_FRAME_HEAD_START, 0)
RFS_CONSTANT(size_t, RFS_FRAME_HEAD_LENGTH_HIGH, 1)
RFS_CONSTANT(size_t, RFS_FRAME_HEAD_LENGTH_LOW, 2)
RFS_CONSTANT(size_t, RFS_FRAME_HEAD_MARK, 3)

/* The acknowledgement of every good frame: two bare bytes, no frame. */
RFS_CONSTANT(uint16_t, RFS_FRAME_ACK_SIZE, 2)
#ifdef __cplusplus
constexpr char RFS_FRAME_ACK[RFS_FRAME_ACK_SIZE] = {'O', 'K'};
#else
static const char RFS_FRAME_ACK[RFS_FRAME_ACK_SIZE] = {'O', 'K'};
#endif

/* What the service's assembler makes of one read of the channel; it prints
 * the code as "rFsi search ret %d\n\r" after everything else the read caused. */
RFS_ENUM(rfs_frame_result, uint8_t){
    RFS_FRAME_OK = 0,           /* frame complete and good; "OK" written */
    RFS_FRAME_BAD_START = 1,    /* first byte of a starting read is not 0xF5 */
    RFS_FRAME_BAD_MARK = 2,     /* fourth byte is not 0xF5 */
    RFS_FRAME_BAD_LENGTH = 3,   /* declared length does not fit the received packet */
    RFS_FRAME_BAD_END = 4,      /* byte after the checksum is not 0xF6 */
    RFS_FRAME_BAD_CHECKSUM = 5, /* checksum byte differs from rfs_checksum8 */
    RFS_FRAME_TOO_SHORT = 6,    /* a starting read of 5 bytes or fewer */
    RFS_FRAME_OVERRUN = 7,      /* a read holds more than the frame can take */
    RFS_FRAME_PENDING = 8,      /* frame not complete yet */
};

/* The frame checksum: the packet bytes summed modulo 256. Markers, length
 * and the checksum itself are not summed. */
RFS_INLINE uint8_t rfs_checksum8(const uint8_t* bytes, uint16_t count) {
    uint8_t sum = 0;
    for (uint16_t i = 0; i < count; ++i) {
        sum = (uint8_t)(sum + bytes[i]);
    }
    return sum;
}

/* The packet length a frame head declares. */
RFS_INLINE uint16_t rfs_frame_declared_length(const uint8_t* head) {
    return (uint16_t)(head[RFS_FRAME_HEAD_LENGTH_HIGH] << 8 | head[RFS_FRAME_HEAD_LENGTH_LOW]);
}

/* Writes the head, the packet's checksum and the end marker around the
 * `length` packet bytes already at frame + RFS_FRAME_HEAD_SIZE; returns the
 * frame's size. */
RFS_INLINE uint16_t rfs_frame_seal(uint8_t* frame, uint16_t length) {
    frame[RFS_FRAME_HEAD_START] = RFS_FRAME_START;
    frame[RFS_FRAME_HEAD_LENGTH_HIGH] = (uint8_t)(length >> 8);
    frame[RFS_FRAME_HEAD_LENGTH_LOW] = (uint8_t)length;
    frame[RFS_FRAME_HEAD_MARK] = RFS_FRAME_START;
    frame[RFS_FRAME_HEAD_SIZE + length] = rfs_checksum8(frame + RFS_FRAME_HEAD_SIZE, length);
    frame[RFS_FRAME_HEAD_SIZE + length + 1] = RFS_FRAME_END;
    return (uint16_t)(length + RFS_FRAME_OVERHEAD);
}

RFS_STATIC_ASSERT(RFS_FRAME_HEAD_MARK + 1 == RFS_FRAME_HEAD_SIZE, "the head is four bytes");
RFS_STATIC_ASSERT(RFS_FRAME_OVERHEAD == RFS_FRAME_HEAD_SIZE + 2, "checksum and end marker follow");

#endif
