/* SPDX-License-Identifier: MIT */
/* The limits and names both sides must agree on: the channel, the path
 * argument, the listing's idle rule, the storage roots and the SD card. */
#ifndef RFS_PROTOCOL_LIMITS_H
#define RFS_PROTOCOL_LIMITS_H

#include "protocol/packet.h"
#include "protocol/portable.h"

/* The character channel the service serves, and the most one read of it
 * takes: room for the largest frame. */
RFS_TEXT(RFS_CHANNEL_PATH, "/dev/smd8")
RFS_CONSTANT(uint16_t, RFS_CHANNEL_READ_SIZE, 1500)
/* The service reports a quiet channel on standard error this often. */
RFS_CONSTANT(long, RFS_WAIT_LIMIT_SECONDS, 10)

/* A single path argument: 1 to RFS_PATH_ARG_MAX bytes, sent without its NUL. */
RFS_CONSTANT(uint16_t, RFS_PATH_ARG_MAX, 128)
/* A handler's path buffer: the longest path and its NUL, rounded up to a
 * multiple of 8 bytes (136). */
RFS_CONSTANT(uint16_t, RFS_PATH_BUFFER_SIZE, (RFS_PATH_ARG_MAX + 1 + 7) / 8 * 8)
/* Chdir answers the new absolute path (at most RFS_PATH_ARG_MAX characters), a
 * '/' appended and its NUL counted. */
RFS_CONSTANT(uint16_t, RFS_CHDIR_REPLY_MAX, RFS_PATH_ARG_MAX + 2)

/* Remove empties a directory's tree through child paths of at most this many
 * bytes; a child whose path is longer is skipped, and so is all beneath it. */
RFS_CONSTANT(uint16_t, RFS_REMOVE_PATH_MAX, 255)

/* A walk not continued within this many milliseconds of its last step is
 * abandoned; the next list request starts from the first entry again. */
RFS_CONSTANT(int64_t, RFS_LIST_IDLE_MS, 1000)

/* The service keeps up to this many descriptors in its handle table and
 * prints "opened too much file \n\r" for each open beyond (which still works). */
RFS_CONSTANT(int, RFS_HANDLE_SLOTS, 20)
/* Descriptors open can hand to the client: 0 to RFS_CLIENT_DESCRIPTOR_LIMIT - 1. */
RFS_CONSTANT(int32_t, RFS_CLIENT_DESCRIPTOR_LIMIT, 1024)

/* The storage roots the service prepares at start; the working directory
 * starts at, and every list request returns to, RFS_UFS_ROOT. */
/* The SD card's root is the directory a card is mounted on, and paths under
 * it are refused unless a card is mounted there: one text for all three. */
#define RFS_SD_MOUNT_TEXT "/media/sdcard"
RFS_TEXT(RFS_UFS_ROOT, "/cache/ufs/")
RFS_TEXT(RFS_SD_ROOT, RFS_SD_MOUNT_TEXT "/")
RFS_TEXT(RFS_ACDB_ROOT, "/data/acdb/")
/* Paths under the prefix are refused unless a card is mounted on the dir. */
RFS_TEXT(RFS_SD_ROOT_PREFIX, RFS_SD_MOUNT_TEXT "/")
RFS_TEXT(RFS_SD_MOUNT_DIR, RFS_SD_MOUNT_TEXT)

RFS_STATIC_ASSERT((int)RFS_PATH_BUFFER_SIZE > (int)RFS_PATH_ARG_MAX,
                  "room for the NUL after the longest path");
RFS_STATIC_ASSERT((int)RFS_CHANNEL_READ_SIZE == (int)RFS_MAX_FRAME_SIZE,
                  "one read can carry the largest frame");

#endif
