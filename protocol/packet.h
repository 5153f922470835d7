/* SPDX-License-Identifier: MIT */
/* The packet inside a frame: an 8-byte header, then the data.
 *   kind | origin | cmd | status | fd (4 bytes, little-endian) | data
 * (What origin and fd carry for each command's class: protocol/commands.h.) */
#ifndef RFS_PROTOCOL_PACKET_H
#define RFS_PROTOCOL_PACKET_H

#include "protocol/byte_order.h"
#include "protocol/frame.h"
#include "protocol/portable.h"

RFS_CONSTANT(uint16_t, RFS_PACKET_HEADER_SIZE, 8)
RFS_CONSTANT(uint16_t, RFS_MAX_PACKET_DATA, 1486)
RFS_CONSTANT(uint16_t, RFS_MAX_PACKET_SIZE, RFS_PACKET_HEADER_SIZE + RFS_MAX_PACKET_DATA) /* 1494 */
RFS_CONSTANT(uint16_t, RFS_MAX_FRAME_SIZE, RFS_MAX_PACKET_SIZE + RFS_FRAME_OVERHEAD)      /* 1500 */

/* Header offsets. */
RFS_CONSTANT(size_t, RFS_PACKET_KIND, 0)
RFS_CONSTANT(size_t, RFS_PACKET_ORIGIN, 1)
RFS_CONSTANT(size_t, RFS_PACKET_CMD, 2)
RFS_CONSTANT(size_t, RFS_PACKET_STATUS, 3) /* a signed 8-bit value */
RFS_CONSTANT(size_t, RFS_PACKET_FD, 4)     /* 4 bytes, little-endian signed */

/* Only packets of this kind are dispatched; others are acknowledged alone. */
RFS_CONSTANT(uint8_t, RFS_KIND_FILE_PACKET, 1)

/* Origin bits. A request carries 0x00 or 0x10; a reply sets RFS_ORIGIN_REPLY. */
RFS_CONSTANT(uint8_t, RFS_ORIGIN_REPLY, 0x01)
RFS_CONSTANT(uint8_t, RFS_ORIGIN_PATH, 0x10)
RFS_CONSTANT(uint8_t, RFS_ORIGIN_CLIENT_MASK,
             0xEF) /* any bit but RFS_ORIGIN_PATH refuses a request */
RFS_CONSTANT(uint8_t, RFS_ORIGIN_DESCRIPTOR_REPLY, RFS_ORIGIN_REPLY)
RFS_CONSTANT(uint8_t, RFS_ORIGIN_PATH_REPLY, RFS_ORIGIN_REPLY | RFS_ORIGIN_PATH)

RFS_CONSTANT(int8_t, RFS_STATUS_OK, 0)
RFS_CONSTANT(int8_t, RFS_STATUS_FAILED, -1)

/* Writes the 8 header bytes at packet. */
RFS_INLINE void rfs_packet_put_header(uint8_t* packet, uint8_t kind, uint8_t origin, uint8_t cmd,
                                      int8_t status, int32_t fd) {
    packet[RFS_PACKET_KIND] = kind;
    packet[RFS_PACKET_ORIGIN] = origin;
    packet[RFS_PACKET_CMD] = cmd;
    packet[RFS_PACKET_STATUS] = (uint8_t)status;
    rfs_store_le32_signed(packet + RFS_PACKET_FD, fd);
}

RFS_STATIC_ASSERT(RFS_PACKET_FD + 4 == RFS_PACKET_HEADER_SIZE, "fd closes the header");
RFS_STATIC_ASSERT(RFS_MAX_FRAME_SIZE == 1500, "the largest frame is one read of the channel");
RFS_STATIC_ASSERT((int)RFS_MAX_FRAME_SIZE <= (int)RFS_FRAME_LENGTH_LIMIT,
                  "every packet passes the head's test");

#endif
