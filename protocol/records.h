/* SPDX-License-Identifier: MIT */
/* The records that come back in replies, as they travel (little-endian), with
 * the helpers that pack them (the service) and unpack them (every client). */
#ifndef REMOTEFS_PROTOCOL_RECORDS_H
#define REMOTEFS_PROTOCOL_RECORDS_H

#include "protocol/byte_order.h"
#include "protocol/portable.h"

/* The 4-byte replies of write, lseek, fsize, ftrunc, open and path fsize: one
 * int32 (a count, a position, a size, a descriptor, or 0 / -1). */
PROTOCOL_CONSTANT(uint16_t, VALUE_REPLY_SIZE, 4)
/* Open always answers status -1; its value is the descriptor, or this. */
PROTOCOL_CONSTANT(int32_t, OPEN_FAILED, -1)

/* statfs_record: eight unsigned 64-bit fields. */
PROTOCOL_CONSTANT(uint16_t, STATFS_RECORD_SIZE, 64)
PROTOCOL_CONSTANT(size_t, STATFS_TYPE, 0)
PROTOCOL_CONSTANT(size_t, STATFS_BSIZE, 8)
PROTOCOL_CONSTANT(size_t, STATFS_BLOCKS, 16)
PROTOCOL_CONSTANT(size_t, STATFS_BFREE, 24)
PROTOCOL_CONSTANT(size_t, STATFS_BAVAIL, 32)
PROTOCOL_CONSTANT(size_t, STATFS_FILES, 40)
PROTOCOL_CONSTANT(size_t, STATFS_FFREE, 48)
PROTOCOL_CONSTANT(size_t, STATFS_NAMELEN, 56)

/* stat_record: 44 bytes in its own field order, each field the low bits of
 * the stat() value. Offsets 2, 3 and 11 are always zero. */
PROTOCOL_CONSTANT(uint16_t, STAT_RECORD_SIZE, 44)
PROTOCOL_CONSTANT(size_t, STAT_DEV, 0)      /* 2 bytes */
PROTOCOL_CONSTANT(size_t, STAT_INO, 4)      /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_MODE, 8)     /* 2 */
PROTOCOL_CONSTANT(size_t, STAT_NLINK, 10)   /* 1 */
PROTOCOL_CONSTANT(size_t, STAT_SIZE, 12)    /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_BLKSIZE, 16) /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_BLOCKS, 20)  /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_ATIME, 24)   /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_MTIME, 28)   /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_CTIME, 32)   /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_RDEV, 36)    /* 4 */
PROTOCOL_CONSTANT(size_t, STAT_UID, 40)     /* 2 */
PROTOCOL_CONSTANT(size_t, STAT_GID, 42)     /* 2 */

/* list_entry: a name field, then size and modification time. The all-zero
 * record ends a walk; a real entry never has an empty name. */
PROTOCOL_CONSTANT(uint16_t, LIST_ENTRY_SIZE, 136)
PROTOCOL_CONSTANT(size_t, LIST_ENTRY_NAME, 0)
PROTOCOL_CONSTANT(size_t, LIST_ENTRY_NAME_SIZE, 128) /* no NUL when the name fills it */
PROTOCOL_CONSTANT(size_t, LIST_ENTRY_FILE_SIZE, 128) /* u32, low 32 bits */
PROTOCOL_CONSTANT(size_t, LIST_ENTRY_MTIME, 132)     /* u32 */

/* The decoded records. */
struct stat_record {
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

struct statfs_record {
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
struct list_entry_fields {
    size_t name_length; /* up to the first NUL of the name field; 0 ends the walk */
    uint32_t size;
    uint32_t mtime;
};

/* Writes the STAT_RECORD_SIZE bytes; the padding bytes are zero. */
PROTOCOL_INLINE void pack_stat_record(const struct stat_record* in, uint8_t* out) {
    for (size_t i = 0; i < STAT_RECORD_SIZE; ++i) {
        out[i] = 0;
    }
    store_le16(out + STAT_DEV, in->dev);
    store_le32(out + STAT_INO, in->ino);
    store_le16(out + STAT_MODE, in->mode);
    out[STAT_NLINK] = in->nlink;
    store_le32(out + STAT_SIZE, in->size);
    store_le32(out + STAT_BLKSIZE, in->blksize);
    store_le32(out + STAT_BLOCKS, in->blocks);
    store_le32(out + STAT_ATIME, in->atime);
    store_le32(out + STAT_MTIME, in->mtime);
    store_le32(out + STAT_CTIME, in->ctime);
    store_le32(out + STAT_RDEV, in->rdev);
    store_le16(out + STAT_UID, in->uid);
    store_le16(out + STAT_GID, in->gid);
}

PROTOCOL_INLINE void unpack_stat_record(const uint8_t* in, struct stat_record* out) {
    out->dev = load_le16(in + STAT_DEV);
    out->ino = load_le32(in + STAT_INO);
    out->mode = load_le16(in + STAT_MODE);
    out->nlink = in[STAT_NLINK];
    out->size = load_le32(in + STAT_SIZE);
    out->blksize = load_le32(in + STAT_BLKSIZE);
    out->blocks = load_le32(in + STAT_BLOCKS);
    out->atime = load_le32(in + STAT_ATIME);
    out->mtime = load_le32(in + STAT_MTIME);
    out->ctime = load_le32(in + STAT_CTIME);
    out->rdev = load_le32(in + STAT_RDEV);
    out->uid = load_le16(in + STAT_UID);
    out->gid = load_le16(in + STAT_GID);
}

PROTOCOL_INLINE void pack_statfs_record(const struct statfs_record* in, uint8_t* out) {
    store_le64(out + STATFS_TYPE, in->type);
    store_le64(out + STATFS_BSIZE, in->bsize);
    store_le64(out + STATFS_BLOCKS, in->blocks);
    store_le64(out + STATFS_BFREE, in->bfree);
    store_le64(out + STATFS_BAVAIL, in->bavail);
    store_le64(out + STATFS_FILES, in->files);
    store_le64(out + STATFS_FFREE, in->ffree);
    store_le64(out + STATFS_NAMELEN, in->namelen);
}

PROTOCOL_INLINE void unpack_statfs_record(const uint8_t* in, struct statfs_record* out) {
    out->type = load_le64(in + STATFS_TYPE);
    out->bsize = load_le64(in + STATFS_BSIZE);
    out->blocks = load_le64(in + STATFS_BLOCKS);
    out->bfree = load_le64(in + STATFS_BFREE);
    out->bavail = load_le64(in + STATFS_BAVAIL);
    out->files = load_le64(in + STATFS_FILES);
    out->ffree = load_le64(in + STATFS_FFREE);
    out->namelen = load_le64(in + STATFS_NAMELEN);
}

/* Reads a list entry's fields. False when the record cannot be one the
 * service makes: an empty name with anything but zeros after it. */
PROTOCOL_INLINE bool unpack_list_entry(const uint8_t* in, struct list_entry_fields* out) {
    size_t length = 0;
    while (length < LIST_ENTRY_NAME_SIZE && in[LIST_ENTRY_NAME + length] != 0) {
        ++length;
    }
    out->name_length = length;
    out->size = load_le32(in + LIST_ENTRY_FILE_SIZE);
    out->mtime = load_le32(in + LIST_ENTRY_MTIME);
    if (length == 0) {
        for (size_t i = 0; i < LIST_ENTRY_SIZE; ++i) {
            if (in[i] != 0) {
                return false;
            }
        }
    }
    return true;
}

PROTOCOL_STATIC_ASSERT(STATFS_NAMELEN + 8 == STATFS_RECORD_SIZE, "eight 8-byte fields");
PROTOCOL_STATIC_ASSERT(STAT_GID + 2 == STAT_RECORD_SIZE, "the group closes the stat record");
PROTOCOL_STATIC_ASSERT(STAT_NLINK + 2 == STAT_SIZE && STAT_DEV + 4 == STAT_INO,
                       "padding after nlink and dev");
PROTOCOL_STATIC_ASSERT(LIST_ENTRY_NAME + LIST_ENTRY_NAME_SIZE == LIST_ENTRY_FILE_SIZE,
                       "size follows the name field");
PROTOCOL_STATIC_ASSERT(LIST_ENTRY_MTIME + 4 == LIST_ENTRY_SIZE, "mtime closes the list entry");

#endif
