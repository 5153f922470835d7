/* SPDX-License-Identifier: MIT */
/* The records that come back in replies, as they travel (little-endian), with
 * the helpers that pack them (the service) and unpack them (every client). */
#ifndef RFS_PROTOCOL_RECORDS_H
#define RFS_PROTOCOL_RECORDS_H

#include "protocol/byte_order.h"
#include "protocol/portable.h"

/* The 4-byte replies of write, lseek, fsize, ftrunc, open and path fsize: one
 * int32 (a count, a position, a size, a descriptor, or 0 / -1). */
RFS_CONSTANT(uint16_t, RFS_VALUE_REPLY_SIZE, 4)
/* Open always answers status -1; its value is the descriptor, or this. */
RFS_CONSTANT(int32_t, RFS_OPEN_FAILED, -1)

/* rfs_statfs_record: eight unsigned 64-bit fields. */
RFS_CONSTANT(uint16_t, RFS_STATFS_RECORD_SIZE, 64)
RFS_CONSTANT(size_t, RFS_STATFS_TYPE, 0)
RFS_CONSTANT(size_t, RFS_STATFS_BSIZE, 8)
RFS_CONSTANT(size_t, RFS_STATFS_BLOCKS, 16)
RFS_CONSTANT(size_t, RFS_STATFS_BFREE, 24)
RFS_CONSTANT(size_t, RFS_STATFS_BAVAIL, 32)
RFS_CONSTANT(size_t, RFS_STATFS_FILES, 40)
RFS_CONSTANT(size_t, RFS_STATFS_FFREE, 48)
RFS_CONSTANT(size_t, RFS_STATFS_NAMELEN, 56)

/* rfs_stat_record: 44 bytes in its own field order, each field the low bits of
 * the stat() value. Offsets 2, 3 and 11 are always zero. */
RFS_CONSTANT(uint16_t, RFS_STAT_RECORD_SIZE, 44)
RFS_CONSTANT(size_t, RFS_STAT_DEV, 0)      /* 2 bytes */
RFS_CONSTANT(size_t, RFS_STAT_INO, 4)      /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_MODE, 8)     /* 2 */
RFS_CONSTANT(size_t, RFS_STAT_NLINK, 10)   /* 1 */
RFS_CONSTANT(size_t, RFS_STAT_SIZE, 12)    /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_BLKSIZE, 16) /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_BLOCKS, 20)  /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_ATIME, 24)   /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_MTIME, 28)   /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_CTIME, 32)   /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_RDEV, 36)    /* 4 */
RFS_CONSTANT(size_t, RFS_STAT_UID, 40)     /* 2 */
RFS_CONSTANT(size_t, RFS_STAT_GID, 42)     /* 2 */

/* list_entry: a name field, then size and modification time. The all-zero
 * record ends a walk; a real entry never has an empty name. */
RFS_CONSTANT(uint16_t, RFS_LIST_ENTRY_SIZE, 136)
RFS_CONSTANT(size_t, RFS_LIST_ENTRY_NAME, 0)
RFS_CONSTANT(size_t, RFS_LIST_ENTRY_NAME_SIZE, 128) /* no NUL when the name fills it */
RFS_CONSTANT(size_t, RFS_LIST_ENTRY_FILE_SIZE, 128) /* u32, low 32 bits */
RFS_CONSTANT(size_t, RFS_LIST_ENTRY_MTIME, 132)     /* u32 */

/* The decoded records. */
struct rfs_stat_record {
    uint16_t dev;
    uint32_t ino;
    uint16_t mode;
    uint8_t nlink;
    uint32_t size;
    uint32_t blksize;
    uint32_t blocks; /* 512-byte units */
    uint32_t atime;
    uint32_t mtime;
    uint32_t ctime;
    uint32_t rdev;
    uint16_t uid;
    uint16_t gid;
};

struct rfs_statfs_record {
    uint64_t type;
    uint64_t bsize;
    uint64_t blocks;
    uint64_t bfree;
    uint64_t bavail;
    uint64_t files;
    uint64_t ffree;
    uint64_t namelen;
};

/* The fixed fields of a list entry; the name stays in the reply's bytes. */
struct rfs_list_entry_fields {
    size_t name_length; /* up to the first NUL of the name field; 0 ends the walk */
    uint32_t size;
    uint32_t mtime;
};

/* Writes the RFS_STAT_RECORD_SIZE bytes; the padding bytes are zero. */
RFS_INLINE void rfs_pack_stat_record(const struct rfs_stat_record* in, uint8_t* out) {
    for (size_t i = 0; i < RFS_STAT_RECORD_SIZE; ++i) {
        out[i] = 0;
    }
    rfs_store_le16(out + RFS_STAT_DEV, in->dev);
    rfs_store_le32(out + RFS_STAT_INO, in->ino);
    rfs_store_le16(out + RFS_STAT_MODE, in->mode);
    out[RFS_STAT_NLINK] = in->nlink;
    rfs_store_le32(out + RFS_STAT_SIZE, in->size);
    rfs_store_le32(out + RFS_STAT_BLKSIZE, in->blksize);
    rfs_store_le32(out + RFS_STAT_BLOCKS, in->blocks);
    rfs_store_le32(out + RFS_STAT_ATIME, in->atime);
    rfs_store_le32(out + RFS_STAT_MTIME, in->mtime);
    rfs_store_le32(out + RFS_STAT_CTIME, in->ctime);
    rfs_store_le32(out + RFS_STAT_RDEV, in->rdev);
    rfs_store_le16(out + RFS_STAT_UID, in->uid);
    rfs_store_le16(out + RFS_STAT_GID, in->gid);
}

RFS_INLINE void rfs_unpack_stat_record(const uint8_t* in, struct rfs_stat_record* out) {
    out->dev = rfs_load_le16(in + RFS_STAT_DEV);
    out->ino = rfs_load_le32(in + RFS_STAT_INO);
    out->mode = rfs_load_le16(in + RFS_STAT_MODE);
    out->nlink = in[RFS_STAT_NLINK];
    out->size = rfs_load_le32(in + RFS_STAT_SIZE);
    out->blksize = rfs_load_le32(in + RFS_STAT_BLKSIZE);
    out->blocks = rfs_load_le32(in + RFS_STAT_BLOCKS);
    out->atime = rfs_load_le32(in + RFS_STAT_ATIME);
    out->mtime = rfs_load_le32(in + RFS_STAT_MTIME);
    out->ctime = rfs_load_le32(in + RFS_STAT_CTIME);
    out->rdev = rfs_load_le32(in + RFS_STAT_RDEV);
    out->uid = rfs_load_le16(in + RFS_STAT_UID);
    out->gid = rfs_load_le16(in + RFS_STAT_GID);
}

RFS_INLINE void rfs_pack_statfs_record(const struct rfs_statfs_record* in, uint8_t* out) {
    rfs_store_le64(out + RFS_STATFS_TYPE, in->type);
    rfs_store_le64(out + RFS_STATFS_BSIZE, in->bsize);
    rfs_store_le64(out + RFS_STATFS_BLOCKS, in->blocks);
    rfs_store_le64(out + RFS_STATFS_BFREE, in->bfree);
    rfs_store_le64(out + RFS_STATFS_BAVAIL, in->bavail);
    rfs_store_le64(out + RFS_STATFS_FILES, in->files);
    rfs_store_le64(out + RFS_STATFS_FFREE, in->ffree);
    rfs_store_le64(out + RFS_STATFS_NAMELEN, in->namelen);
}

RFS_INLINE void rfs_unpack_statfs_record(const uint8_t* in, struct rfs_statfs_record* out) {
    out->type = rfs_load_le64(in + RFS_STATFS_TYPE);
    out->bsize = rfs_load_le64(in + RFS_STATFS_BSIZE);
    out->blocks = rfs_load_le64(in + RFS_STATFS_BLOCKS);
    out->bfree = rfs_load_le64(in + RFS_STATFS_BFREE);
    out->bavail = rfs_load_le64(in + RFS_STATFS_BAVAIL);
    out->files = rfs_load_le64(in + RFS_STATFS_FILES);
    out->ffree = rfs_load_le64(in + RFS_STATFS_FFREE);
    out->namelen = rfs_load_le64(in + RFS_STATFS_NAMELEN);
}

/* Reads a list entry's fields. False when the record cannot be one the
 * service makes: an empty name with anything but zeros after it. */
RFS_INLINE bool rfs_unpack_list_entry(const uint8_t* in, struct rfs_list_entry_fields* out) {
    size_t length = 0;
    while (length < RFS_LIST_ENTRY_NAME_SIZE && in[RFS_LIST_ENTRY_NAME + length] != 0) {
        ++length;
    }
    out->name_length = length;
    out->size = rfs_load_le32(in + RFS_LIST_ENTRY_FILE_SIZE);
    out->mtime = rfs_load_le32(in + RFS_LIST_ENTRY_MTIME);
    if (length == 0) {
        for (size_t i = 0; i < RFS_LIST_ENTRY_SIZE; ++i) {
            if (in[i] != 0) {
                return false;
            }
        }
    }
    return true;
}

RFS_STATIC_ASSERT(RFS_STATFS_NAMELEN + 8 == RFS_STATFS_RECORD_SIZE, "eight 8-byte fields");
RFS_STATIC_ASSERT(RFS_STAT_GID + 2 == RFS_STAT_RECORD_SIZE, "the group closes the stat record");
RFS_STATIC_ASSERT(RFS_STAT_NLINK + 2 == RFS_STAT_SIZE && RFS_STAT_DEV + 4 == RFS_STAT_INO,
                  "padding after nlink and dev");
RFS_STATIC_ASSERT(RFS_LIST_ENTRY_NAME + RFS_LIST_ENTRY_NAME_SIZE == RFS_LIST_ENTRY_FILE_SIZE,
                  "size follows the name field");
RFS_STATIC_ASSERT(RFS_LIST_ENTRY_MTIME + 4 == RFS_LIST_ENTRY_SIZE, "mtime closes the list entry");

#endif
