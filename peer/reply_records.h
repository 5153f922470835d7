// SPDX-License-Identifier: MIT
// The records that come back in replies, as C++ types. peer::client takes
// them from the C client, which judges every reply; the two decoders below
// are for a record's bytes already in hand (a packet shown by describe, a
// reply a test took from the service's handler itself).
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

// Each throws protocol_error(malformed) when the bytes are not a record's
// length: protocol/'s unpacking reads the whole record.
rfs_stat_record decode_stat_record(const bytes& data);
rfs_statfs_record decode_statfs_record(const bytes& data);

} // namespace peer
