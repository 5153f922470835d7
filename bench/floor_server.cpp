// SPDX-License-Identifier: MIT
// The floor: a server of the channel protocol that does only what no server
// of it can avoid on this channel, to show what the channel and the kernel
// cost alone. Per request: wait, read the frame, write "OK", the file call(s)
// the command is defined by, write the reply. No log, no general assembler:
// a frame is expected to start a read, and a short read is completed in
// place. It answers the commands the bench drives (open, close, read, write,
// fsize, stat, list, remove) with the same replies as morvash-remotefs.
//
// System calls are those that define each command on the wire: sync() before
// every path command, three lseek() for fsize, fsync() and close() for close.
// Left out are calls that only choose a log line or a working directory: no
// existence test before stat, no chdir around a listing step (fstatat on the
// open directory gives the same answer). Replies are built in place in the
// one frame buffer, and a read goes straight into it. With --no-sync it also
// leaves out the sync() of path commands: not a server of the protocol any
// more, but the measure of what sync() costs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "protocol/protocol.h"

namespace {

constexpr size_t FRAME_DATA =
    RFS_FRAME_HEAD_SIZE + RFS_PACKET_HEADER_SIZE; // reply data in the frame
constexpr size_t DENTS_BUFFER = 32768;
constexpr int TREE_DEPTH_LIMIT = 128; // beyond the deepest tree a path of 255 characters can name

int channel = -1;
// "--no-sync" leaves out the sync() before path commands, to show its cost.
bool sync_path_commands = true;
uint8_t request[RFS_CHANNEL_READ_SIZE];
uint8_t frame[RFS_MAX_FRAME_SIZE];

// The walk of a directory listing in progress.
struct list_walk {
    int dir = -1;
    uint8_t dents[DENTS_BUFFER];
    long used = 0;
    long next = 0;
    timeval last_step{};
} walk;

uint8_t* reply_data() {
    return frame + FRAME_DATA;
}

// Kept out of line: inlined into the request loop, GCC leaves the sum
// unvectorized and the floor would spend more than the daemon on it.
__attribute__((noinline)) uint8_t frame_checksum(const uint8_t* bytes, uint16_t count) {
    return rfs_checksum8(bytes, count);
}

// The reply's data is already at reply_data(): add header and framing, then
// one write.
void send_reply(uint8_t origin, uint8_t cmd, int8_t status, int32_t fd, uint16_t length) {
    const uint16_t packet_length = static_cast<uint16_t>(RFS_PACKET_HEADER_SIZE + length);
    uint8_t* packet = frame + RFS_FRAME_HEAD_SIZE;
    frame[RFS_FRAME_HEAD_START] = RFS_FRAME_START;
    frame[RFS_FRAME_HEAD_LENGTH_HIGH] = static_cast<uint8_t>(packet_length >> 8);
    frame[RFS_FRAME_HEAD_LENGTH_LOW] = static_cast<uint8_t>(packet_length);
    frame[RFS_FRAME_HEAD_MARK] = RFS_FRAME_START;
    packet[RFS_PACKET_KIND] = RFS_KIND_FILE_PACKET;
    packet[RFS_PACKET_ORIGIN] = origin;
    packet[RFS_PACKET_CMD] = cmd;
    packet[RFS_PACKET_STATUS] = static_cast<uint8_t>(status);
    rfs_store_le32_signed(packet + RFS_PACKET_FD, fd);
    packet[packet_length] = frame_checksum(packet, packet_length);
    packet[packet_length + 1] = RFS_FRAME_END;
    ssize_t ignored = write(channel, frame, packet_length + size_t{RFS_FRAME_OVERHEAD});
    (void)ignored;
}

void send_value(uint8_t origin, uint8_t cmd, int8_t status, int32_t fd, int32_t value) {
    rfs_store_le32_signed(reply_data(), value);
    send_reply(origin, cmd, status, fd, 4);
}

// A single path argument, NUL-terminated in `path`.
bool take_path(const uint8_t* data, uint16_t length, char* path) {
    if (length == 0 || length > RFS_PATH_ARG_MAX) {
        return false;
    }
    memcpy(path, data, length);
    path[length] = '\0';
    return true;
}

void answer_open(int8_t tag, const uint8_t* data, uint16_t length) {
    int32_t fd = -1;
    char path[RFS_PATH_BUFFER_SIZE];
    if (length > RFS_OPEN_TRAILER_SIZE && length - RFS_OPEN_TRAILER_SIZE <= RFS_PATH_ARG_MAX &&
        data[length - RFS_OPEN_FIRST_COMMA_FROM_END] == RFS_OPEN_DELIMITER &&
        data[length - RFS_OPEN_SECOND_COMMA_FROM_END] == RFS_OPEN_DELIMITER) {
        const uint16_t path_length = static_cast<uint16_t>(length - RFS_OPEN_TRAILER_SIZE);
        memcpy(path, data, path_length);
        path[path_length] = '\0';
        fd = open(path, static_cast<int>(rfs_load_le32(data + length - RFS_OPEN_FLAGS_FROM_END)),
                  static_cast<mode_t>(rfs_load_le32(data + length - RFS_OPEN_MODE_FROM_END)));
    }
    send_value(RFS_ORIGIN_PATH_REPLY, RFS_CMD_OPEN, RFS_STATUS_FAILED, tag, fd);
}

void answer_read(int32_t fd, const uint8_t* data, uint16_t length) {
    if (length != 4) {
        return;
    }
    uint32_t count = rfs_load_le32(data);
    if (count > RFS_MAX_PACKET_DATA) {
        count = RFS_MAX_PACKET_DATA;
    }
    const ssize_t got = read(fd, reply_data(), count);
    if (got < 0) {
        send_reply(RFS_ORIGIN_DESCRIPTOR_REPLY, RFS_CMD_READ, RFS_STATUS_FAILED, fd, 0);
    } else {
        send_reply(RFS_ORIGIN_DESCRIPTOR_REPLY, RFS_CMD_READ, RFS_STATUS_OK, fd,
                   static_cast<uint16_t>(got));
    }
}

void answer_write(int32_t fd, const uint8_t* data, uint16_t length) {
    const ssize_t put = write(fd, data, length);
    send_value(RFS_ORIGIN_DESCRIPTOR_REPLY, RFS_CMD_WRITE,
               put > 0 ? RFS_STATUS_OK : RFS_STATUS_FAILED, fd, static_cast<int32_t>(put));
}

void answer_fsize(int32_t fd) {
    const off_t position = lseek(fd, 0, SEEK_CUR);
    const off_t end = lseek(fd, 0, SEEK_END);
    lseek(fd, position, SEEK_SET);
    const int32_t size = static_cast<int32_t>(end);
    send_value(RFS_ORIGIN_DESCRIPTOR_REPLY, RFS_CMD_FSIZE, RFS_STATUS_OK, fd, size < 0 ? 0 : size);
}

void answer_close(int32_t fd) {
    fsync(fd);
    const int8_t status = close(fd) >= 0 ? RFS_STATUS_OK : RFS_STATUS_FAILED;
    send_reply(RFS_ORIGIN_DESCRIPTOR_REPLY, RFS_CMD_CLOSE, status, fd, 0);
}

void answer_stat(int8_t tag, const uint8_t* data, uint16_t length) {
    char path[RFS_PATH_BUFFER_SIZE];
    if (!take_path(data, length, path)) {
        return;
    }
    uint8_t* record = reply_data();
    memset(record, 0, RFS_STAT_RECORD_SIZE);
    struct stat st {};
    int8_t status = RFS_STATUS_FAILED;
    if (stat(path, &st) == 0) {
        rfs_store_le16(record + RFS_STAT_DEV, static_cast<uint16_t>(st.st_dev));
        rfs_store_le32(record + RFS_STAT_INO, static_cast<uint32_t>(st.st_ino));
        rfs_store_le16(record + RFS_STAT_MODE, static_cast<uint16_t>(st.st_mode));
        record[RFS_STAT_NLINK] = static_cast<uint8_t>(st.st_nlink);
        rfs_store_le32(record + RFS_STAT_SIZE, static_cast<uint32_t>(st.st_size));
        rfs_store_le32(record + RFS_STAT_BLKSIZE, static_cast<uint32_t>(st.st_blksize));
        rfs_store_le32(record + RFS_STAT_BLOCKS, static_cast<uint32_t>(st.st_blocks));
        rfs_store_le32(record + RFS_STAT_ATIME, static_cast<uint32_t>(st.st_atime));
        rfs_store_le32(record + RFS_STAT_MTIME, static_cast<uint32_t>(st.st_mtime));
        rfs_store_le32(record + RFS_STAT_CTIME, static_cast<uint32_t>(st.st_ctime));
        rfs_store_le32(record + RFS_STAT_RDEV, static_cast<uint32_t>(st.st_rdev));
        rfs_store_le16(record + RFS_STAT_UID, static_cast<uint16_t>(st.st_uid));
        rfs_store_le16(record + RFS_STAT_GID, static_cast<uint16_t>(st.st_gid));
        status = RFS_STATUS_OK;
    }
    send_reply(RFS_ORIGIN_PATH_REPLY, RFS_CMD_STAT, status, tag, RFS_STAT_RECORD_SIZE);
}

// The next directory entry other than "." and "..", or nullptr at the end.
const dirent64* next_entry(int dir, uint8_t* buffer, long& used, long& next) {
    for (;;) {
        if (next >= used) {
            used = syscall(SYS_getdents64, dir, buffer, DENTS_BUFFER);
            next = 0;
            if (used <= 0) {
                return nullptr;
            }
        }
        const auto* entry = reinterpret_cast<const dirent64*>(buffer + next);
        next += entry->d_reclen;
        const char* name = entry->d_name;
        if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
            return entry;
        }
    }
}

void end_walk() {
    close(walk.dir);
    walk.dir = -1;
}

void answer_list(int8_t tag, const uint8_t* data, uint16_t length) {
    uint8_t* record = reply_data();
    memset(record, 0, RFS_LIST_ENTRY_SIZE);
    char path[RFS_PATH_BUFFER_SIZE];
    if (!take_path(data, length, path)) {
        send_reply(RFS_ORIGIN_PATH_REPLY, RFS_CMD_LIST, RFS_STATUS_FAILED, tag,
                   RFS_LIST_ENTRY_SIZE);
        return;
    }
    timeval now{};
    gettimeofday(&now, nullptr);
    if (walk.dir >= 0) {
        const int64_t idle = (int64_t{now.tv_sec} - walk.last_step.tv_sec) * 1000 +
                             (int64_t{now.tv_usec} - walk.last_step.tv_usec) / 1000;
        if (idle >= RFS_LIST_IDLE_MS) {
            end_walk();
        }
    }
    if (walk.dir < 0) {
        walk.dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        walk.used = 0;
        walk.next = 0;
        if (walk.dir < 0) {
            send_reply(RFS_ORIGIN_PATH_REPLY, RFS_CMD_LIST, RFS_STATUS_FAILED, tag,
                       RFS_LIST_ENTRY_SIZE);
            return;
        }
    }
    walk.last_step = now;
    const dirent64* entry = next_entry(walk.dir, walk.dents, walk.used, walk.next);
    if (entry == nullptr) {
        end_walk();
    } else {
        struct stat st {};
        if (fstatat(walk.dir, entry->d_name, &st, 0) == 0) {
            rfs_store_le32(record + RFS_LIST_ENTRY_FILE_SIZE, static_cast<uint32_t>(st.st_size));
            rfs_store_le32(record + RFS_LIST_ENTRY_MTIME, static_cast<uint32_t>(st.st_mtime));
        }
        const size_t name_length = strnlen(entry->d_name, RFS_LIST_ENTRY_NAME_SIZE);
        memcpy(record + RFS_LIST_ENTRY_NAME, entry->d_name, name_length);
    }
    send_reply(RFS_ORIGIN_PATH_REPLY, RFS_CMD_LIST, RFS_STATUS_OK, tag, RFS_LIST_ENTRY_SIZE);
}

// Empties the open directory `dir`: files go, subdirectories are emptied and
// go, anything else (links, devices) stays. Takes ownership of `dir`.
void empty_tree(int dir, int depth) {
    uint8_t buffer[DENTS_BUFFER];
    long used = 0;
    long next = 0;
    while (const dirent64* entry = next_entry(dir, buffer, used, next)) {
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                continue;
            }
            type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        }
        if (type == DT_REG) {
            unlinkat(dir, entry->d_name, 0);
        } else if (type == DT_DIR && depth < TREE_DEPTH_LIMIT) {
            const int child =
                openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child >= 0) {
                empty_tree(child, depth + 1);
                unlinkat(dir, entry->d_name, AT_REMOVEDIR);
            }
        }
    }
    close(dir);
}

void answer_remove(int8_t tag, const uint8_t* data, uint16_t length) {
    char path[RFS_PATH_BUFFER_SIZE];
    if (!take_path(data, length, path)) {
        return;
    }
    const size_t path_length = strlen(path);
    if (path_length > 0 && path[path_length - 1] == '*') {
        path[path_length - 1] = '\0';
    }
    int8_t status = RFS_STATUS_OK;
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        empty_tree(dir, 0);
    } else if (unlink(path) != 0) {
        status = RFS_STATUS_FAILED;
    }
    send_reply(RFS_ORIGIN_PATH_REPLY, RFS_CMD_REMOVE, status, tag, 0);
}

void answer(const uint8_t* packet, uint16_t length) {
    if (length < RFS_PACKET_HEADER_SIZE || packet[RFS_PACKET_KIND] != RFS_KIND_FILE_PACKET ||
        (packet[RFS_PACKET_ORIGIN] & RFS_ORIGIN_CLIENT_MASK) != 0) {
        return;
    }
    const uint8_t cmd = packet[RFS_PACKET_CMD];
    const int32_t fd = rfs_load_le32_signed(packet + RFS_PACKET_FD);
    const int8_t tag = static_cast<int8_t>(packet[RFS_PACKET_FD]);
    const uint8_t* data = packet + RFS_PACKET_HEADER_SIZE;
    const uint16_t data_length = static_cast<uint16_t>(length - RFS_PACKET_HEADER_SIZE);
    if (!rfs_is_descriptor_command(cmd) && sync_path_commands) {
        sync();
    }
    switch (cmd) {
    case RFS_CMD_CLOSE:
        answer_close(fd);
        break;
    case RFS_CMD_READ:
        answer_read(fd, data, data_length);
        break;
    case RFS_CMD_WRITE:
        answer_write(fd, data, data_length);
        break;
    case RFS_CMD_FSIZE:
        answer_fsize(fd);
        break;
    case RFS_CMD_OPEN:
        answer_open(tag, data, data_length);
        break;
    case RFS_CMD_STAT:
        answer_stat(tag, data, data_length);
        break;
    case RFS_CMD_LIST:
        answer_list(tag, data, data_length);
        break;
    case RFS_CMD_REMOVE:
        answer_remove(tag, data, data_length);
        break;
    default:
        break; // not driven by the bench
    }
}

} // namespace

int main(int argc, char** argv) {
    sync_path_commands = !(argc > 1 && strcmp(argv[1], "--no-sync") == 0);
    channel = open(RFS_CHANNEL_PATH, O_RDWR);
    if (channel < 0) {
        return 255;
    }
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(channel, &readable);
        timeval limit{RFS_WAIT_LIMIT_SECONDS, 0};
        const int ready = select(channel + 1, &readable, nullptr, nullptr, &limit);
        if (ready < 0) {
            return 255;
        }
        if (ready == 0) {
            continue;
        }
        ssize_t got = read(channel, request, sizeof request);
        if (got <= 0) {
            return 255; // the peer hung up
        }
        if (got <= RFS_FRAME_HEAD_SIZE + 1 || request[RFS_FRAME_HEAD_START] != RFS_FRAME_START ||
            request[RFS_FRAME_HEAD_MARK] != RFS_FRAME_START) {
            continue;
        }
        const uint16_t length = static_cast<uint16_t>(request[RFS_FRAME_HEAD_LENGTH_HIGH] << 8 |
                                                      request[RFS_FRAME_HEAD_LENGTH_LOW]);
        const size_t whole = size_t{length} + RFS_FRAME_OVERHEAD;
        if (length > RFS_MAX_PACKET_SIZE) {
            continue;
        }
        while (static_cast<size_t>(got) < whole) {
            const ssize_t more = read(channel, request + got, whole - static_cast<size_t>(got));
            if (more <= 0) {
                return 255;
            }
            got += more;
        }
        const uint8_t* packet = request + RFS_FRAME_HEAD_SIZE;
        if (static_cast<size_t>(got) != whole || packet[length + 1] != RFS_FRAME_END ||
            packet[length] != frame_checksum(packet, length)) {
            continue;
        }
        ssize_t ignored = write(channel, RFS_FRAME_ACK, sizeof RFS_FRAME_ACK);
        (void)ignored;
        answer(packet, length);
    }
}
