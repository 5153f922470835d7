// Reply records of the path commands, as they travel (little-endian).
// The peer library decodes with the same offsets.
#pragma once

#include <cstddef>
#include <cstdint>

// CMD_PATH_FSIZE reply: one signed 32-bit size, -1 on failure.
constexpr uint16_t SIZE_VALUE_SIZE = 4;

// statfs_record: eight unsigned 64-bit fields.
constexpr uint16_t STATFS_RECORD_SIZE = 64;
constexpr size_t STATFS_TYPE = 0;
constexpr size_t STATFS_BSIZE = 8;
constexpr size_t STATFS_BLOCKS = 16;
constexpr size_t STATFS_BFREE = 24;
constexpr size_t STATFS_BAVAIL = 32;
constexpr size_t STATFS_FILES = 40;
constexpr size_t STATFS_FFREE = 48;
constexpr size_t STATFS_NAMELEN = 56;

// stat_record: 44 bytes in its own field order, each field the low bits of
// the stat() value. Offsets 2 and 11 are always zero.
constexpr uint16_t STAT_RECORD_SIZE = 44;
constexpr size_t STAT_DEV = 0;      // 2 bytes
constexpr size_t STAT_INO = 4;      // 4
constexpr size_t STAT_MODE = 8;     // 2
constexpr size_t STAT_NLINK = 10;   // 1
constexpr size_t STAT_SIZE = 12;    // 4
constexpr size_t STAT_BLKSIZE = 16; // 4
constexpr size_t STAT_BLOCKS = 20;  // 4
constexpr size_t STAT_ATIME = 24;   // 4
constexpr size_t STAT_MTIME = 28;   // 4
constexpr size_t STAT_CTIME = 32;   // 4
constexpr size_t STAT_RDEV = 36;    // 4
constexpr size_t STAT_UID = 40;     // 2
constexpr size_t STAT_GID = 42;     // 2

// list_entry: a name field, then size and modification time. The all-zero
// record ends a walk.
constexpr uint16_t LIST_ENTRY_SIZE = 136;
constexpr size_t LIST_ENTRY_NAME = 0;
constexpr size_t LIST_ENTRY_NAME_SIZE = 128; // no NUL when the name fills it
constexpr size_t LIST_ENTRY_FILE_SIZE = 128; // u32
constexpr size_t LIST_ENTRY_MTIME = 132;     // u32
