// SPDX-License-Identifier: MIT
#include "paths/path_queries.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "channel/reply.h"
#include "paths/path_rules.h"

namespace {

// Every statfs field travels as an unsigned 64-bit value. The file-system
// type is a magic number: widened from its own unsigned width, so a magic
// with the top bit set is not sign-extended on a board where the field is a
// 32-bit int.
template <class field> uint64_t statfs_field(field value) {
    return static_cast<uint64_t>(static_cast<std::make_unsigned_t<field>>(value));
}

void send_size_value(int8_t fdpos, int8_t status, int32_t value) {
    uint8_t reply[RFS_VALUE_REPLY_SIZE];
    rfs_store_le32_signed(reply, value);
    send_path_reply(fdpos, status, RFS_CMD_PATH_FSIZE, reply, sizeof reply);
}

} // namespace

void pack_stat_record(const struct stat& status, uint8_t* record) {
    rfs_stat_record fields{};
    fields.dev = static_cast<uint16_t>(status.st_dev);
    fields.ino = static_cast<uint32_t>(status.st_ino);
    fields.mode = static_cast<uint16_t>(status.st_mode);
    fields.nlink = static_cast<uint8_t>(status.st_nlink);
    fields.size = static_cast<uint32_t>(status.st_size);
    fields.blksize = static_cast<uint32_t>(status.st_blksize);
    fields.blocks = static_cast<uint32_t>(status.st_blocks);
    fields.atime = static_cast<uint32_t>(status.st_atime);
    fields.mtime = static_cast<uint32_t>(status.st_mtime);
    fields.ctime = static_cast<uint32_t>(status.st_ctime);
    fields.rdev = static_cast<uint32_t>(status.st_rdev);
    fields.uid = static_cast<uint16_t>(status.st_uid);
    fields.gid = static_cast<uint16_t>(status.st_gid);
    ::rfs_pack_stat_record(&fields, record);
}

void pack_statfs_record(const struct statfs& stats, uint8_t* record) {
    rfs_statfs_record fields{};
    fields.type = statfs_field(stats.f_type);
    fields.bsize = statfs_field(stats.f_bsize);
    fields.blocks = statfs_field(stats.f_blocks);
    fields.bfree = statfs_field(stats.f_bfree);
    fields.bavail = statfs_field(stats.f_bavail);
    fields.files = statfs_field(stats.f_files);
    fields.ffree = statfs_field(stats.f_ffree);
    fields.namelen = statfs_field(stats.f_namelen);
    ::rfs_pack_statfs_record(&fields, record);
}

void handle_path_fsize(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    // An invalid length is still answered here, with the failure value.
    if (!path_arg(request.data, request.length, path) || !sd_guard(path)) {
        send_size_value(request.tag, RFS_STATUS_FAILED, -1);
        return;
    }
    if (access(path, F_OK) != 0) {
        printf("file: %s not found\n\r", path);
        send_size_value(request.tag, RFS_STATUS_FAILED, -1);
        return;
    }
    struct stat status {};
    if (stat(path, &status) != 0) {
        send_size_value(request.tag, RFS_STATUS_FAILED, -1);
        return;
    }
    // The low 32 bits, read as signed: a size of 4 GiB less one byte comes
    // back as -1 with status 0, and the peer tells them apart by the status.
    send_size_value(request.tag, RFS_STATUS_OK,
                    static_cast<int32_t>(static_cast<uint32_t>(status.st_size)));
}

void handle_statfs(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    if (!path_arg(request.data, request.length, path)) {
        return; // an invalid length gets no reply at all
    }
    uint8_t record[RFS_STATFS_RECORD_SIZE] = {};
    int8_t status = RFS_STATUS_FAILED;
    // No existence test: a missing path shows only as the failed statfs().
    struct statfs stats {};
    if (sd_guard(path) && statfs(path, &stats) >= 0) {
        pack_statfs_record(stats, record);
        status = RFS_STATUS_OK;
    }
    send_path_reply(request.tag, status, RFS_CMD_STATFS, record, sizeof record);
}

void handle_stat(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    if (!path_arg(request.data, request.length, path)) {
        return; // an invalid length gets no reply at all
    }
    uint8_t record[RFS_STAT_RECORD_SIZE] = {};
    int8_t status = RFS_STATUS_FAILED;
    if (sd_guard(path)) {
        struct stat found {};
        if (access(path, F_OK) != 0) {
            printf("file: %s not found\n\r", path);
        } else if (stat(path, &found) != 0) {
            printf("file: %s got stat failed\n\r", path);
        } else {
            pack_stat_record(found, record);
            status = RFS_STATUS_OK;
        }
    }
    send_path_reply(request.tag, status, RFS_CMD_STAT, record, sizeof record);
}

void handle_find(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    int8_t status = RFS_STATUS_FAILED;
    if (path_arg(request.data, request.length, path) && sd_guard(path)) {
        if (access(path, F_OK) < 0) {
            printf("file: %s not found\n\r", path);
        } else {
            status = RFS_STATUS_OK;
        }
    }
    send_path_reply(request.tag, status, RFS_CMD_FIND, nullptr, 0);
}
