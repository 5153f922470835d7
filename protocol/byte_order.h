/* SPDX-License-Identifier: MIT */
/* Little-endian field helpers: every multi-byte value inside a packet is
 * little-endian, whatever the byte order of the board or the peer. */
#ifndef RFS_PROTOCOL_BYTE_ORDER_H
#define RFS_PROTOCOL_BYTE_ORDER_H

#include "protocol/portable.h"

/* Assembles and splits integers with byte shifts, so host byte order and pointer alignment do not
   matter; no length is checked, so the caller must guarantee 2, 4 or 8 bytes at p. */
RFS_INLINE uint16_t rfs_load_le16(const uint8_t* p) {
    return (uint16_t)(p[0] | (p[1] << 8));
}
RFS_INLINE uint32_t rfs_load_le32(const uint8_t* p) {
    /* Widening before the shift keeps a top byte of 0x80 or more out of int's sign bit. */
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
RFS_INLINE uint64_t rfs_load_le64(const uint8_t* p) {
    /* The high word is widened first, since shifting a 32-bit value by 32 is undefined. */
    return (uint64_t)rfs_load_le32(p) | ((uint64_t)rfs_load_le32(p + 4) << 32);
}
RFS_INLINE int32_t rfs_load_le32_signed(const uint8_t* p) {
    return (int32_t)rfs_load_le32(p);
}

RFS_INLINE void rfs_store_le16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
RFS_INLINE void rfs_store_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}
RFS_INLINE void rfs_store_le32_signed(uint8_t* p, int32_t v) {
    /* The conversion wraps modulo 2^32, so -1 is stored as FF FF FF FF. */
    rfs_store_le32(p, (uint32_t)v);
}
RFS_INLINE void rfs_store_le64(uint8_t* p, uint64_t v) {
    rfs_store_le32(p, (uint32_t)v);
    rfs_store_le32(p + 4, (uint32_t)(v >> 32));
}

#endif
