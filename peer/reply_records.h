// SPDX-License-Identifier: MIT
// The records that come back in replies, decoded by protocol/'s helpers.
#pragma once

#include <cstdint>
#include <string>

#include "peer/frame_codec.h"
#include "protocol/records.h"

namespace peer {

// RFS_CMD_STAT and RFS_CMD_STATFS: the records as protocol/ decodes them, each
// field the low bits of the board's stat() or statfs() value.
using rfs_stat_record = ::rfs_stat_record;
using rfs_statfs_record = ::rfs_statfs_record;

// RFS_CMD_LIST: one entry of a walk; an empty name is the end of the walk.
struct list_entry {
    std::string name; // up to the first NUL of the 128-byte field
    uint32_t size = 0;
    uint32_t mtime = 0;
    bool end_of_walk() const { return name.empty(); }
};

// Each throws protocol_error(malformed) when the data has the wrong length
// (or, for a list entry, an empty name with anything but zeros after it).
rfs_stat_record decode_stat_record(const bytes& data);
rfs_statfs_record decode_statfs_record(const bytes& data);
list_entry decode_list_entry(const bytes& data);
// A 4-byte signed value (sizes, positions, descriptors, write counts).
int32_t decode_value(const bytes& data, const char* what);

} // namespace peer
