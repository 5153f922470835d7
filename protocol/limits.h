/* SPDX-License-Identifier: MIT */
/* The limits and names both sides must agree on: the channel, the path
 * argument, the listing's idle rule, the storage roots and the SD card. */
#ifndef REMOTEFS_PROTOCOL_LIMITS_H
#define REMOTEFS_PROTOCOL_LIMITS_H

#include "protocol/packet.h"
#include "protocol/portable.h"

/* The character channel the service serves, and the most one read of it
 * takes: room for the largest frame. */
PROTOCOL_TEXT(CHANNEL_PATH, "/dev/smd8")
PROTOCOL_CONSTANT(uint16_t, CHANNEL_READ_SIZE, 1500)
/* The service reports a quiet channel on standard error this often. */
PROTOCOL_CONSTANT(long, WAIT_LIMIT_SECONDS, 10)

/* A single path argument: 1 to PATH_ARG_MAX bytes, sent without its NUL. */
PROTOCOL_CONSTANT(uint16_t, PATH_ARG_MAX, 128)
PROTOCOL_CONSTANT(uint16_t, PATH_BUFFER_SIZE, 136) /* PATH_ARG_MAX path bytes and the NUL */
/* Chdir answers the new absolute path (at most PATH_ARG_MAX characters), a
 * '/' appended and its NUL counted. */
PROTOCOL_CONSTANT(uint16_t, CHDIR_REPLY_MAX, PATH_ARG_MAX + 2)

/* A walk not continued within this many milliseconds of its last step is
 * abandoned; the next list request starts from the first entry again. */
PROTOCOL_CONSTANT(int64_t, LIST_IDLE_MS, 1000)

/* The service keeps up to this many descriptors in its handle table and
 * prints "opened too much file \n\r" for each open beyond (which still works). */
PROTOCOL_CONSTANT(int, HANDLE_SLOTS, 20)
/* Descriptors open can hand to the client: 0 to CLIENT_DESCRIPTOR_LIMIT - 1. */
PROTOCOL_CONSTANT(int32_t, CLIENT_DESCRIPTOR_LIMIT, 1024)

/* The storage roots the service prepares at start; the working directory
 * starts at, and every list request returns to, UFS_ROOT. */
PROTOCOL_TEXT(UFS_ROOT, "/cache/ufs/")
PROTOCOL_TEXT(SD_ROOT, "/media/sdcard/")
PROTOCOL_TEXT(ACDB_ROOT, "/data/acdb/")
/* Paths under the prefix are refused unless a card is mounted on the dir. */
PROTOCOL_TEXT(SD_ROOT_PREFIX, "/media/sdcard/")
PROTOCOL_TEXT(SD_MOUNT_DIR, "/media/sdcard")

PROTOCOL_STATIC_ASSERT((int)PATH_BUFFER_SIZE > (int)PATH_ARG_MAX, "room for the NUL after the longest path");
PROTOCOL_STATIC_ASSERT((int)CHANNEL_READ_SIZE == (int)MAX_FRAME_SIZE, "one read can carry the largest frame");

#endif
