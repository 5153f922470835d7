#include "paths/path_queries.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "paths/path_rules.h"
#include "service/packet.h"

namespace {

// Every statfs field travels as an unsigned 64-bit value. The file-system
// type is a magic number: widened from its own unsigned width, so a magic
// with the top bit set is not sign-extended on a board where the field is a
// 32-bit int.
template <class field> uint64_t statfs_field(field value) {
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<field>>(value));
}

void send_size_value(int8_t fdpos, int8_t status, int32_t value) {
    uint8_t reply[SIZE_VALUE_SIZE];
    store_le32_signed(reply, value);
    send_path_reply(fdpos, status, CMD_PATH_FSIZE, reply, sizeof reply);
}

} // namespace

void pack_stat_record(const struct stat& status, uint8_t* record) {
    memset(record, 0, STAT_RECORD_SIZE);
    store_le16(record + STAT_DEV, static_cast<uint16_t>(status.st_dev));
    store_le32(record + STAT_INO, static_cast<uint32_t>(status.st_ino));
    store_le16(record + STAT_MODE, static_cast<uint16_t>(status.st_mode));
    record[STAT_NLINK] = static_cast<uint8_t>(status.st_nlink);
    store_le32(record + STAT_SIZE, static_cast<uint32_t>(status.st_size));
    store_le32(record + STAT_BLKSIZE, static_cast<uint32_t>(status.st_blksize));
    store_le32(record + STAT_BLOCKS, static_cast<uint32_t>(status.st_blocks));
    store_le32(record + STAT_ATIME, static_cast<uint32_t>(status.st_atime));
    store_le32(record + STAT_MTIME, static_cast<uint32_t>(status.st_mtime));
    store_le32(record + STAT_CTIME, static_cast<uint32_t>(status.st_ctime));
    store_le32(record + STAT_RDEV, static_cast<uint32_t>(status.st_rdev));
    store_le16(record + STAT_UID, static_cast<uint16_t>(status.st_uid));
    store_le16(record + STAT_GID, static_cast<uint16_t>(status.st_gid));
}

void pack_statfs_record(const struct statfs& stats, uint8_t* record) {
    store_le64(record + STATFS_TYPE, statfs_field(stats.f_type));
    store_le64(record + STATFS_BSIZE, statfs_field(stats.f_bsize));
    store_le64(record + STATFS_BLOCKS, statfs_field(stats.f_blocks));
    store_le64(record + STATFS_BFREE, statfs_field(stats.f_bfree));
    store_le64(record + STATFS_BAVAIL, statfs_field(stats.f_bavail));
    store_le64(record + STATFS_FILES, statfs_field(stats.f_files));
    store_le64(record + STATFS_FFREE, statfs_field(stats.f_ffree));
    store_le64(record + STATFS_NAMELEN, statfs_field(stats.f_namelen));
}

void handle_path_fsize(int8_t fdpos, const uint8_t* data, uint16_t length) {
    char path[PATH_BUFFER_SIZE];
    // An invalid length is still answered here, with the failure value.
    if (!path_arg(data, length, path) || !sd_guard(path)) {
        send_size_value(fdpos, STATUS_FAILED, -1);
        return;
    }
    if (access(path, F_OK) != 0) {
        printf("file: %s not found\n\r", path);
        send_size_value(fdpos, STATUS_FAILED, -1);
        return;
    }
    struct stat status {};
    if (stat(path, &status) != 0) {
        send_size_value(fdpos, STATUS_FAILED, -1);
        return;
    }
    // The low 32 bits, read as signed: a size of 4 GiB less one byte comes
    // back as -1 with status 0, and the peer tells them apart by the status.
    send_size_value(fdpos, STATUS_OK, static_cast<int32_t>(static_cast<uint32_t>(status.st_size)));
}

void handle_statfs(int8_t fdpos, const uint8_t* data, uint16_t length) {
    char path[PATH_BUFFER_SIZE];
    if (!path_arg(data, length, path)) {
        return; // an invalid length gets no reply at all
    }
    uint8_t record[STATFS_RECORD_SIZE] = {};
    int8_t status = STATUS_FAILED;
    // No existence test: a missing path shows only as the failed statfs().
    struct statfs stats {};
    if (sd_guard(path) && statfs(path, &stats) >= 0) {
        pack_statfs_record(stats, record);
        status = STATUS_OK;
    }
    send_path_reply(fdpos, status, CMD_STATFS, record, sizeof record);
}

void handle_stat(int8_t fdpos, const uint8_t* data, uint16_t length) {
    char path[PATH_BUFFER_SIZE];
    if (!path_arg(data, length, path)) {
        return; // an invalid length gets no reply at all
    }
    uint8_t record[STAT_RECORD_SIZE] = {};
    int8_t status = STATUS_FAILED;
    if (sd_guard(path)) {
        struct stat found {};
        if (access(path, F_OK) != 0) {
            printf("file: %s not found\n\r", path);
        } else if (stat(path, &found) != 0) {
            printf("file: %s got stat failed\n\r", path);
        } else {
            pack_stat_record(found, record);
            status = STATUS_OK;
        }
    }
    send_path_reply(fdpos, status, CMD_STAT, record, sizeof record);
}

void handle_find(int8_t fdpos, const uint8_t* data, uint16_t length) {
    char path[PATH_BUFFER_SIZE];
    int8_t status = STATUS_FAILED;
    if (path_arg(data, length, path) && sd_guard(path)) {
        if (access(path, F_OK) < 0) {
            printf("file: %s not found\n\r", path);
        } else {
            status = STATUS_OK;
        }
    }
    send_path_reply(fdpos, status, CMD_FIND, nullptr, 0);
}
