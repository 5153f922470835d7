// SPDX-License-Identifier: MIT
#include "peer/reply_records.h"

#include "peer/protocol_error.h"
#include "protocol/protocol.h"

namespace peer {
namespace {

void expect_length(const bytes& data, size_t expected, const char* what) {
    if (data.size() != expected) {
        throw protocol_error(fault::malformed,
                             std::string(what) + " reply carries " + std::to_string(data.size()) +
                                 " data bytes, expected " + std::to_string(expected));
    }
}

} // namespace

rfs_stat_record decode_stat_record(const bytes& data) {
    expect_length(data, RFS_STAT_RECORD_SIZE, "stat");
    rfs_stat_record record{};
    rfs_unpack_stat_record(data.data(), &record);
    return record;
}

rfs_statfs_record decode_statfs_record(const bytes& data) {
    expect_length(data, RFS_STATFS_RECORD_SIZE, "statfs");
    rfs_statfs_record record{};
    rfs_unpack_statfs_record(data.data(), &record);
    return record;
}

} // namespace peer
