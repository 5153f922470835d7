/* SPDX-License-Identifier: MIT */
/* The frame around every packet, in both directions:
 *   F5 | L high | L low | F5 | L packet bytes | checksum8 | F6
 * The length is big-endian, unlike everything inside the packet. Every good
 * frame is answered first with the two bare bytes "OK". */
#ifndef REMOTEFS_PROTOCOL_FRAME_H
#define REMOTEFS_PROTOCOL_FRAME_H

#include "protocol/portable.h"

PROTOCOL_CONSTANT(uint8_t, FRAME_START, 0xF5)
PROTOCOL_CONSTANT(uint8_t, FRAME_END, 0xF6)
PROTOCOL_CONSTANT(uint16_t, FRAME_HEAD_SIZE, 4)
PROTOCOL_CONSTANT(uint16_t, FRAME_OVERHEAD, 6) /* head, checksum, end marker */
PROTOCOL_CONSTANT(uint16_t, FRAME_LENGTH_LIMIT, 1500) /* the head's length test */
PROTOCOL_CONSTANT(size_t, FRAME_HEAD_START, 0)
PROTOCOL_CONSTANT(size_t, FRAME_HEAD_LENGTH_HIGH, 1)
PROTOCOL_CONSTANT(size_t, FRAME_HEAD_LENGTH_LOW, 2)
PROTOCOL_CONSTANT(size_t, FRAME_HEAD_MARK, 3)

/* The acknowledgement of every good frame: two bare bytes, no frame. */
PROTOCOL_CONSTANT(uint16_t, FRAME_ACK_SIZE, 2)
#ifdef __cplusplus
constexpr char FRAME_ACK[FRAME_ACK_SIZE] = {'O', 'K'};
#else
static const char FRAME_ACK[FRAME_ACK_SIZE] = {'O', 'K'};
#endif

/* What the service's assembler makes of one read of the channel; it prints
 * the code as "rFsi search ret %d\n\r" after everything else the read caused. */
PROTOCOL_ENUM(frame_result, uint8_t){
    FRAME_OK = 0,           /* frame complete and good; "OK" written */
    FRAME_BAD_START = 1,    /* first byte of a starting read is not 0xF5 */
    FRAME_BAD_MARK = 2,     /* fourth byte is not 0xF5 */
    FRAME_BAD_LENGTH = 3,   /* declared length does not fit the received packet */
    FRAME_BAD_END = 4,      /* byte after the checksum is not 0xF6 */
    FRAME_BAD_CHECKSUM = 5, /* checksum byte differs from checksum8 */
    FRAME_TOO_SHORT = 6,    /* a starting read of 5 bytes or fewer */
    FRAME_OVERRUN = 7,      /* a read holds more than the frame can take */
    FRAME_PENDING = 8,      /* frame not complete yet */
};

/* The frame checksum: the packet bytes summed modulo 256. Markers, length
 * and the checksum itself are not summed. */
PROTOCOL_INLINE uint8_t checksum8(const uint8_t* bytes, uint16_t count) {
    uint8_t sum = 0;
    for (uint16_t i = 0; i < count; ++i) {
        sum = (uint8_t)(sum + bytes[i]);
    }
    return sum;
}

/* The packet length a frame head declares. */
PROTOCOL_INLINE uint16_t frame_declared_length(const uint8_t* head) {
    return (uint16_t)(head[FRAME_HEAD_LENGTH_HIGH] << 8 | head[FRAME_HEAD_LENGTH_LOW]);
}

/* Writes the head, the packet's checksum and the end marker around the
 * `length` packet bytes already at frame + FRAME_HEAD_SIZE; returns the
 * frame's size. */
PROTOCOL_INLINE uint16_t frame_seal(uint8_t* frame, uint16_t length) {
    frame[FRAME_HEAD_START] = FRAME_START;
    frame[FRAME_HEAD_LENGTH_HIGH] = (uint8_t)(length >> 8);
    frame[FRAME_HEAD_LENGTH_LOW] = (uint8_t)length;
    frame[FRAME_HEAD_MARK] = FRAME_START;
    frame[FRAME_HEAD_SIZE + length] = checksum8(frame + FRAME_HEAD_SIZE, length);
    frame[FRAME_HEAD_SIZE + length + 1] = FRAME_END;
    return (uint16_t)(length + FRAME_OVERHEAD);
}

PROTOCOL_STATIC_ASSERT(FRAME_HEAD_MARK + 1 == FRAME_HEAD_SIZE, "the head is four bytes");
PROTOCOL_STATIC_ASSERT(FRAME_OVERHEAD == FRAME_HEAD_SIZE + 2, "checksum and end marker follow");

#endif
