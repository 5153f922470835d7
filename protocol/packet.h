/* SPDX-License-Identifier: MIT */
/* The packet inside a frame: an 8-byte header, then the data.
 *   kind | origin | cmd | status | fd (4 bytes, little-endian) | data */
#ifndef REMOTEFS_PROTOCOL_PACKET_H
#define REMOTEFS_PROTOCOL_PACKET_H

#include "protocol/byte_order.h"
#include "protocol/commands.h"
#include "protocol/frame.h"
#include "protocol/portable.h"

PROTOCOL_CONSTANT(uint16_t, PACKET_HEADER_SIZE, 8)
PROTOCOL_CONSTANT(uint16_t, MAX_PACKET_DATA, 1486)
PROTOCOL_CONSTANT(uint16_t, MAX_PACKET_SIZE, PACKET_HEADER_SIZE + MAX_PACKET_DATA) /* 1494 */
PROTOCOL_CONSTANT(uint16_t, MAX_FRAME_SIZE, MAX_PACKET_SIZE + FRAME_OVERHEAD)     /* 1500 */

/* Header offsets. */
PROTOCOL_CONSTANT(size_t, PACKET_KIND, 0)
PROTOCOL_CONSTANT(size_t, PACKET_ORIGIN, 1)
PROTOCOL_CONSTANT(size_t, PACKET_CMD, 2)
PROTOCOL_CONSTANT(size_t, PACKET_STATUS, 3) /* a signed 8-bit value */
PROTOCOL_CONSTANT(size_t, PACKET_FD, 4)     /* 4 bytes, little-endian signed */

/* Only packets of this kind are dispatched; others are acknowledged alone. */
PROTOCOL_CONSTANT(uint8_t, KIND_FILE_PACKET, 1)

/* Origin bits. A request carries 0x00 or 0x10; a reply sets ORIGIN_REPLY. */
PROTOCOL_CONSTANT(uint8_t, ORIGIN_REPLY, 0x01)
PROTOCOL_CONSTANT(uint8_t, ORIGIN_PATH, 0x10)
PROTOCOL_CONSTANT(uint8_t, ORIGIN_CLIENT_MASK, 0xEF) /* any bit but ORIGIN_PATH refuses a request */
PROTOCOL_CONSTANT(uint8_t, ORIGIN_DESCRIPTOR_REPLY, ORIGIN_REPLY)
PROTOCOL_CONSTANT(uint8_t, ORIGIN_PATH_REPLY, ORIGIN_REPLY | ORIGIN_PATH)

PROTOCOL_CONSTANT(int8_t, STATUS_OK, 0)
PROTOCOL_CONSTANT(int8_t, STATUS_FAILED, -1)

/* A request carries ORIGIN_PATH for path commands and nothing for descriptor
 * commands; the service accepts either, this is the board's own convention. */
PROTOCOL_INLINE uint8_t request_origin(uint8_t cmd) {
    return is_descriptor_command(cmd) ? (uint8_t)0 : (uint8_t)ORIGIN_PATH;
}
/* What a reply to cmd carries in origin. */
PROTOCOL_INLINE uint8_t reply_origin(uint8_t cmd) {
    return is_descriptor_command(cmd) ? (uint8_t)ORIGIN_DESCRIPTOR_REPLY
                                      : (uint8_t)ORIGIN_PATH_REPLY;
}
/* Path commands use only the low byte of the fd field: a signed 8-bit tag,
 * sent back sign-extended to 32 bits. A descriptor comes back as sent. */
PROTOCOL_INLINE int32_t expected_reply_fd(uint8_t cmd, int32_t request_fd) {
    if (is_descriptor_command(cmd)) {
        return request_fd;
    }
    return (int32_t)(int8_t)(uint8_t)((uint32_t)request_fd & 0xFFu);
}

/* Writes the 8 header bytes at packet. */
PROTOCOL_INLINE void packet_put_header(uint8_t* packet, uint8_t kind, uint8_t origin, uint8_t cmd,
                                       int8_t status, int32_t fd) {
    packet[PACKET_KIND] = kind;
    packet[PACKET_ORIGIN] = origin;
    packet[PACKET_CMD] = cmd;
    packet[PACKET_STATUS] = (uint8_t)status;
    store_le32_signed(packet + PACKET_FD, fd);
}

PROTOCOL_STATIC_ASSERT(PACKET_FD + 4 == PACKET_HEADER_SIZE, "fd closes the header");
PROTOCOL_STATIC_ASSERT(MAX_FRAME_SIZE == 1500, "the largest frame is one read of the channel");
PROTOCOL_STATIC_ASSERT((int)MAX_FRAME_SIZE <= (int)FRAME_LENGTH_LIMIT, "every packet passes the head's test");

#endif
