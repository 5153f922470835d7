// The records that come back in replies, decoded with the daemon's own
// offsets (paths/records.h).
#pragma once

#include <cstdint>
#include <string>

#include "peer/frame_codec.h"

namespace peer {

// CMD_STAT: each field the low bits of the board's stat() value.
struct stat_record {
    uint16_t dev = 0;
    uint32_t ino = 0;
    uint16_t mode = 0;
    uint8_t nlink = 0;
    uint32_t size = 0;
    uint32_t blksize = 0;
    uint32_t blocks = 0; // 512-byte units
    uint32_t atime = 0;
    uint32_t mtime = 0;
    uint32_t ctime = 0;
    uint32_t rdev = 0;
    uint16_t uid = 0;
    uint16_t gid = 0;
};

// CMD_STATFS.
struct statfs_record {
    uint64_t type = 0;
    uint64_t bsize = 0;
    uint64_t blocks = 0;
    uint64_t bfree = 0;
    uint64_t bavail = 0;
    uint64_t files = 0;
    uint64_t ffree = 0;
    uint64_t namelen = 0;
};

// CMD_LIST: one entry of a walk; an empty name is the end of the walk.
struct list_entry {
    std::string name; // up to the first NUL of the 128-byte field
    uint32_t size = 0;
    uint32_t mtime = 0;
    bool end_of_walk() const { return name.empty(); }
};

// Each throws protocol_error(malformed) when the data has the wrong length
// (or, for a list entry, an empty name with anything but zeros after it).
stat_record decode_stat_record(const bytes& data);
statfs_record decode_statfs_record(const bytes& data);
list_entry decode_list_entry(const bytes& data);
// A 4-byte signed value (sizes, positions, descriptors, write counts).
int32_t decode_value(const bytes& data, const char* what);

} // namespace peer
