/* SPDX-License-Identifier: MIT */
/* The data of each request, by command. Nothing here checks a request: the
 * service judges lengths itself (see the limits), and a test may build a
 * request the service must refuse. */
#ifndef RFS_PROTOCOL_REQUESTS_H
#define RFS_PROTOCOL_REQUESTS_H

#include "protocol/byte_order.h"
#include "protocol/limits.h"
#include "protocol/portable.h"

/* RFS_CMD_READ: count u32, exactly 4 bytes; any other length gets no reply.
 * Counts above RFS_MAX_PACKET_DATA read RFS_MAX_PACKET_DATA bytes. */
RFS_CONSTANT(uint16_t, RFS_READ_REQUEST_SIZE, 4)
RFS_CONSTANT(size_t, RFS_READ_COUNT, 0)
/* RFS_CMD_LSEEK: offset int32, whence int32 (the board's SEEK_* values). */
RFS_CONSTANT(uint16_t, RFS_LSEEK_REQUEST_SIZE, 8)
RFS_CONSTANT(size_t, RFS_LSEEK_OFFSET, 0)
RFS_CONSTANT(size_t, RFS_LSEEK_WHENCE, 4)
/* RFS_CMD_FTRUNC: length int32. */
RFS_CONSTANT(uint16_t, RFS_FTRUNC_REQUEST_SIZE, 4)
RFS_CONSTANT(size_t, RFS_FTRUNC_LENGTH, 0)

/* RFS_CMD_OPEN data, n bytes, located from the end:
 *   path (n - 10 bytes) | ',' | flags u32 | ',' | mode u32
 * so a valid request has 11 to RFS_PATH_ARG_MAX + 10 (138) bytes. The flags and
 * mode are the board's own open() flags and permission bits, untranslated. */
RFS_CONSTANT(uint16_t, RFS_OPEN_TRAILER_SIZE, 10)
RFS_CONSTANT(uint16_t, RFS_OPEN_FLAGS_FROM_END, 9)        /* flags at n - 9 */
RFS_CONSTANT(uint16_t, RFS_OPEN_MODE_FROM_END, 4)         /* mode at n - 4 */
RFS_CONSTANT(uint16_t, RFS_OPEN_FIRST_COMMA_FROM_END, 10) /* ',' at n - 10 */
RFS_CONSTANT(uint16_t, RFS_OPEN_SECOND_COMMA_FROM_END, 5) /* ',' at n - 5 */
RFS_CONSTANT(uint8_t, RFS_OPEN_DELIMITER, ',')
/* The open flags that are the same on every Linux board. */
RFS_CONSTANT(uint32_t, RFS_OPEN_RDONLY, 0x0)
RFS_CONSTANT(uint32_t, RFS_OPEN_WRONLY, 0x1)
RFS_CONSTANT(uint32_t, RFS_OPEN_RDWR, 0x2)
RFS_CONSTANT(uint32_t, RFS_OPEN_CREAT, 0x40)
RFS_CONSTANT(uint32_t, RFS_OPEN_EXCL, 0x80)
RFS_CONSTANT(uint32_t, RFS_OPEN_TRUNC, 0x200)
RFS_CONSTANT(uint32_t, RFS_OPEN_APPEND, 0x400)
/* The whence values of lseek on every Linux board. */
RFS_CONSTANT(int32_t, RFS_WHENCE_SET, 0)
RFS_CONSTANT(int32_t, RFS_WHENCE_CUR, 1)
RFS_CONSTANT(int32_t, RFS_WHENCE_END, 2)

/* RFS_CMD_MOVE: source NUL destination NUL, each path at most RFS_PATH_ARG_MAX. */
RFS_CONSTANT(uint8_t, RFS_MOVE_SEPARATOR, 0)

/* Each writer puts one request's data at out and returns its length. The
 * caller has made sure it fits (see the *_size functions). */
RFS_INLINE uint16_t rfs_put_u32_request(uint8_t* out, uint32_t value) {
    rfs_store_le32(out + RFS_READ_COUNT, value);
    return RFS_READ_REQUEST_SIZE;
}
RFS_INLINE uint16_t rfs_put_lseek_request(uint8_t* out, int32_t offset, int32_t whence) {
    rfs_store_le32_signed(out + RFS_LSEEK_OFFSET, offset);
    rfs_store_le32_signed(out + RFS_LSEEK_WHENCE, whence);
    return RFS_LSEEK_REQUEST_SIZE;
}
RFS_INLINE size_t rfs_open_request_size(size_t path_length) {
    return path_length + RFS_OPEN_TRAILER_SIZE;
}
/* The path bytes already at out; appends the trailer. */
RFS_INLINE size_t rfs_put_open_trailer(uint8_t* out, size_t path_length, uint32_t flags,
                                       uint32_t mode) {
    const size_t n = rfs_open_request_size(path_length);
    out[n - RFS_OPEN_FIRST_COMMA_FROM_END] = RFS_OPEN_DELIMITER;
    rfs_store_le32(out + n - RFS_OPEN_FLAGS_FROM_END, flags);
    out[n - RFS_OPEN_SECOND_COMMA_FROM_END] = RFS_OPEN_DELIMITER;
    rfs_store_le32(out + n - RFS_OPEN_MODE_FROM_END, mode);
    return n;
}
RFS_INLINE size_t rfs_move_request_size(size_t source_length, size_t destination_length) {
    return source_length + 1 + destination_length + 1;
}

RFS_STATIC_ASSERT((int)RFS_READ_REQUEST_SIZE == (int)RFS_FTRUNC_REQUEST_SIZE &&
                      (int)RFS_READ_COUNT == (int)RFS_FTRUNC_LENGTH,
                  "read and ftrunc share the one-value layout");
RFS_STATIC_ASSERT(RFS_LSEEK_WHENCE == RFS_LSEEK_OFFSET + 4, "whence follows the offset");
RFS_STATIC_ASSERT(RFS_OPEN_FLAGS_FROM_END + 1 == RFS_OPEN_FIRST_COMMA_FROM_END &&
                      RFS_OPEN_SECOND_COMMA_FROM_END + 1 == RFS_OPEN_FLAGS_FROM_END - 3 &&
                      RFS_OPEN_MODE_FROM_END + 1 == RFS_OPEN_SECOND_COMMA_FROM_END,
                  "',' flags ',' mode close the open data");
RFS_STATIC_ASSERT(RFS_OPEN_TRAILER_SIZE + RFS_PATH_ARG_MAX <= RFS_MAX_PACKET_DATA,
                  "the largest open fits a packet");
RFS_STATIC_ASSERT(2 * (RFS_PATH_ARG_MAX + 1) <= RFS_MAX_PACKET_DATA,
                  "the largest move fits a packet");

#endif
