// SPDX-License-Identifier: MIT
#include "peer/reply_records.h"

#include "peer/protocol_error.h"
#include "protocol/protocol.h"

namespace peer {
namespace {

// Turns the data part of a reply into typed values. Every decoder calls expect_length before it
// unpacks, because the protocol helpers receive a bare pointer and no length, so a short reply
// must be stopped here. Bad data leaves as protocol_error with fault::malformed.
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

list_entry decode_list_entry(const bytes& data) {
    expect_length(data, RFS_LIST_ENTRY_SIZE, "list");
    rfs_list_entry_fields fields{};
    // The length is already right here, so a false return concerns the content. An accepted record
    // with an empty name is not an error: end_of_walk() reports it to the caller.
    if (!rfs_unpack_list_entry(data.data(), &fields)) {
        throw protocol_error(fault::malformed,
                             "list reply has an empty name but is not the all-zero end record");
    }
    list_entry entry;
    // Copies exactly name_length bytes, so the name needs no NUL after it.
    entry.name.assign(data.begin() + RFS_LIST_ENTRY_NAME,
                      data.begin() + static_cast<std::ptrdiff_t>(RFS_LIST_ENTRY_NAME + fields.name_length));
    entry.size = fields.size;
    entry.mtime = fields.mtime;
    return entry;
}

int32_t decode_value(const bytes& data, const char* what) {
    expect_length(data, RFS_VALUE_REPLY_SIZE, what);
    return rfs_load_le32_signed(data.data());
}

} // namespace peer
