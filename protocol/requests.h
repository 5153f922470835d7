/* SPDX-License-Identifier: MIT */
/* The data of each request, by command. Nothing here checks a request: the
 * service judges lengths itself (see the limits), and a test may build a
 * request the service must refuse. */
#ifndef REMOTEFS_PROTOCOL_REQUESTS_H
#define REMOTEFS_PROTOCOL_REQUESTS_H

#include "protocol/byte_order.h"
#include "protocol/limits.h"
#include "protocol/portable.h"

/* CMD_READ: count u32, exactly 4 bytes; any other length gets no reply.
 * Counts above MAX_PACKET_DATA read MAX_PACKET_DATA bytes. */
PROTOCOL_CONSTANT(uint16_t, READ_REQUEST_SIZE, 4)
PROTOCOL_CONSTANT(size_t, READ_COUNT, 0)
/* CMD_LSEEK: offset int32, whence int32 (the board's SEEK_* values). */
PROTOCOL_CONSTANT(uint16_t, LSEEK_REQUEST_SIZE, 8)
PROTOCOL_CONSTANT(size_t, LSEEK_OFFSET, 0)
PROTOCOL_CONSTANT(size_t, LSEEK_WHENCE, 4)
/* CMD_FTRUNC: length int32. */
PROTOCOL_CONSTANT(uint16_t, FTRUNC_REQUEST_SIZE, 4)
PROTOCOL_CONSTANT(size_t, FTRUNC_LENGTH, 0)

/* CMD_OPEN data, n bytes, located from the end:
 *   path (n - 10 bytes) | ',' | flags u32 | ',' | mode u32
 * so a valid request has 11 to PATH_ARG_MAX + 10 (138) bytes. The flags and
 * mode are the board's own open() flags and permission bits, untranslated. */
PROTOCOL_CONSTANT(uint16_t, OPEN_TRAILER_SIZE, 10)
PROTOCOL_CONSTANT(uint16_t, OPEN_FLAGS_FROM_END, 9)        /* flags at n - 9 */
PROTOCOL_CONSTANT(uint16_t, OPEN_MODE_FROM_END, 4)         /* mode at n - 4 */
PROTOCOL_CONSTANT(uint16_t, OPEN_FIRST_COMMA_FROM_END, 10) /* ',' at n - 10 */
PROTOCOL_CONSTANT(uint16_t, OPEN_SECOND_COMMA_FROM_END, 5) /* ',' at n - 5 */
PROTOCOL_CONSTANT(uint8_t, OPEN_DELIMITER, ',')
/* The open flags that are the same on every Linux board. */
PROTOCOL_CONSTANT(uint32_t, OPEN_RDONLY, 0x0)
PROTOCOL_CONSTANT(uint32_t, OPEN_WRONLY, 0x1)
PROTOCOL_CONSTANT(uint32_t, OPEN_RDWR, 0x2)
PROTOCOL_CONSTANT(uint32_t, OPEN_CREAT, 0x40)
PROTOCOL_CONSTANT(uint32_t, OPEN_EXCL, 0x80)
PROTOCOL_CONSTANT(uint32_t, OPEN_TRUNC, 0x200)
PROTOCOL_CONSTANT(uint32_t, OPEN_APPEND, 0x400)
/* The whence values of lseek on every Linux board. */
PROTOCOL_CONSTANT(int32_t, WHENCE_SET, 0)
PROTOCOL_CONSTANT(int32_t, WHENCE_CUR, 1)
PROTOCOL_CONSTANT(int32_t, WHENCE_END, 2)

/* CMD_MOVE: source NUL destination NUL, each path at most PATH_ARG_MAX. */
PROTOCOL_CONSTANT(uint8_t, MOVE_SEPARATOR, 0)

/* Each writer puts one request's data at out and returns its length. The
 * caller has made sure it fits (see the *_size functions). */
PROTOCOL_INLINE uint16_t put_u32_request(uint8_t* out, uint32_t value) {
    store_le32(out + READ_COUNT, value);
    return READ_REQUEST_SIZE;
}
PROTOCOL_INLINE uint16_t put_lseek_request(uint8_t* out, int32_t offset, int32_t whence) {
    store_le32_signed(out + LSEEK_OFFSET, offset);
    store_le32_signed(out + LSEEK_WHENCE, whence);
    return LSEEK_REQUEST_SIZE;
}
PROTOCOL_INLINE size_t open_request_size(size_t path_length) {
    return path_length + OPEN_TRAILER_SIZE;
}
/* The path bytes already at out; appends the trailer. */
PROTOCOL_INLINE size_t put_open_trailer(uint8_t* out, size_t path_length, uint32_t flags,
                                        uint32_t mode) {
    const size_t n = open_request_size(path_length);
    out[n - OPEN_FIRST_COMMA_FROM_END] = OPEN_DELIMITER;
    store_le32(out + n - OPEN_FLAGS_FROM_END, flags);
    out[n - OPEN_SECOND_COMMA_FROM_END] = OPEN_DELIMITER;
    store_le32(out + n - OPEN_MODE_FROM_END, mode);
    return n;
}
PROTOCOL_INLINE size_t move_request_size(size_t source_length, size_t destination_length) {
    return source_length + 1 + destination_length + 1;
}

PROTOCOL_STATIC_ASSERT((int)READ_REQUEST_SIZE == (int)FTRUNC_REQUEST_SIZE &&
                           (int)READ_COUNT == (int)FTRUNC_LENGTH,
                       "read and ftrunc share the one-value layout");
PROTOCOL_STATIC_ASSERT(LSEEK_WHENCE == LSEEK_OFFSET + 4, "whence follows the offset");
PROTOCOL_STATIC_ASSERT(OPEN_FLAGS_FROM_END + 1 == OPEN_FIRST_COMMA_FROM_END &&
                           OPEN_SECOND_COMMA_FROM_END + 1 == OPEN_FLAGS_FROM_END - 3 &&
                           OPEN_MODE_FROM_END + 1 == OPEN_SECOND_COMMA_FROM_END,
                       "',' flags ',' mode close the open data");
PROTOCOL_STATIC_ASSERT(OPEN_TRAILER_SIZE + PATH_ARG_MAX <= MAX_PACKET_DATA,
                       "the largest open fits a packet");
PROTOCOL_STATIC_ASSERT(2 * (PATH_ARG_MAX + 1) <= MAX_PACKET_DATA, "the largest move fits a packet");

#endif
