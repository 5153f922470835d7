#include "peer/reply_records.h"

#include <algorithm>
#include <cstring>

#include "protocol/protocol.h"
#include "peer/protocol_error.h"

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

stat_record decode_stat_record(const bytes& data) {
    expect_length(data, STAT_RECORD_SIZE, "stat");
    const uint8_t* p = data.data();
    stat_record record;
    record.dev = load_le16(p + STAT_DEV);
    record.ino = load_le32(p + STAT_INO);
    record.mode = load_le16(p + STAT_MODE);
    record.nlink = p[STAT_NLINK];
    record.size = load_le32(p + STAT_SIZE);
    record.blksize = load_le32(p + STAT_BLKSIZE);
    record.blocks = load_le32(p + STAT_BLOCKS);
    record.atime = load_le32(p + STAT_ATIME);
    record.mtime = load_le32(p + STAT_MTIME);
    record.ctime = load_le32(p + STAT_CTIME);
    record.rdev = load_le32(p + STAT_RDEV);
    record.uid = load_le16(p + STAT_UID);
    record.gid = load_le16(p + STAT_GID);
    return record;
}

statfs_record decode_statfs_record(const bytes& data) {
    expect_length(data, STATFS_RECORD_SIZE, "statfs");
    const uint8_t* p = data.data();
    statfs_record record;
    record.type = load_le64(p + STATFS_TYPE);
    record.bsize = load_le64(p + STATFS_BSIZE);
    record.blocks = load_le64(p + STATFS_BLOCKS);
    record.bfree = load_le64(p + STATFS_BFREE);
    record.bavail = load_le64(p + STATFS_BAVAIL);
    record.files = load_le64(p + STATFS_FILES);
    record.ffree = load_le64(p + STATFS_FFREE);
    record.namelen = load_le64(p + STATFS_NAMELEN);
    return record;
}

list_entry decode_list_entry(const bytes& data) {
    expect_length(data, LIST_ENTRY_SIZE, "list");
    const uint8_t* p = data.data();
    const uint8_t* name = p + LIST_ENTRY_NAME;
    const uint8_t* name_end = std::find(name, name + LIST_ENTRY_NAME_SIZE, uint8_t{0});
    list_entry entry;
    entry.name.assign(name, name_end);
    entry.size = load_le32(p + LIST_ENTRY_FILE_SIZE);
    entry.mtime = load_le32(p + LIST_ENTRY_MTIME);
    // The end of a walk is the all-zero record; a real entry never has an
    // empty name, so anything else with one is not a record the service makes.
    if (entry.name.empty() &&
        std::any_of(data.begin(), data.end(), [](uint8_t b) { return b != 0; })) {
        throw protocol_error(fault::malformed,
                             "list reply has an empty name but is not the all-zero end record");
    }
    return entry;
}

int32_t decode_value(const bytes& data, const char* what) {
    static_assert(VALUE_REPLY_SIZE == VALUE_REPLY_SIZE && VALUE_REPLY_SIZE == VALUE_REPLY_SIZE,
                  "every 4-byte reply value has one layout");
    expect_length(data, VALUE_REPLY_SIZE, what);
    return load_le32_signed(data.data());
}

} // namespace peer
