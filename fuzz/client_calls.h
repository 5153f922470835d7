// SPDX-License-Identifier: MIT
// Each command of protocol/'s table called as a firmware calls it, with fixed
// arguments, and what the call decoded: the one list of the C client's calls
// that the client parser fuzzer and the unit tests of the client's reply
// checks drive. A command without a call here is reported, so both fail on
// it rather than pass.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "client/rfs_client.h"

namespace client_calls {

// What a read asks for.
constexpr uint32_t READ_COUNT = 100;

struct outcome {
    bool known = false; // the command has a call here
    int result = RFS_OK;
    // The bytes the call decoded: read's data, a list entry's name, chdir's
    // text and its NUL.
    std::vector<uint8_t> bytes;
    // A list entry's name or chdir's text ends in a NUL inside its field.
    bool terminated = true;
};

inline outcome call(rfs_client* client, uint8_t cmd, int32_t fd) {
    outcome out;
    out.known = true;
    int32_t value = 0;
    switch (cmd) {
    case RFS_CMD_CLOSE:
        out.result = rfs_close(client, fd);
        break;
    case RFS_CMD_READ: {
        std::vector<uint8_t> buffer(READ_COUNT); // exact size: ASan sees a byte beyond
        uint32_t got = 0;
        out.result = rfs_read(client, fd, buffer.data(), READ_COUNT, &got);
        buffer.resize(got <= READ_COUNT ? got : READ_COUNT + 1u);
        out.bytes = buffer;
        break;
    }
    case RFS_CMD_WRITE: {
        const uint8_t bytes[3] = {'a', 'b', 'c'};
        out.result = rfs_write(client, fd, bytes, sizeof bytes, &value);
        break;
    }
    case RFS_CMD_LSEEK:
        out.result = rfs_lseek(client, fd, 1, RFS_WHENCE_SET, &value);
        break;
    case RFS_CMD_FSIZE:
        out.result = rfs_fsize(client, fd, &value);
        break;
    case RFS_CMD_FTRUNC:
        out.result = rfs_ftrunc(client, fd, 0);
        break;
    case RFS_CMD_FLUSH:
        out.result = rfs_flush(client, fd);
        break;
    case RFS_CMD_OPEN:
        out.result = rfs_open(client, "a", RFS_OPEN_RDONLY, 0, &value);
        break;
    case RFS_CMD_PATH_FSIZE:
        out.result = rfs_path_fsize(client, "a", &value);
        break;
    case RFS_CMD_STATFS: {
        rfs_statfs_record record{};
        out.result = rfs_statfs(client, "a", &record);
        break;
    }
    case RFS_CMD_STAT: {
        rfs_stat_record record{};
        out.result = rfs_stat(client, "a", &record);
        break;
    }
    case RFS_CMD_REMOVE:
        out.result = rfs_remove(client, "a");
        break;
    case RFS_CMD_MOVE:
        out.result = rfs_move(client, "a", "b");
        break;
    case RFS_CMD_LIST: {
        rfs_list_entry entry{};
        out.result = rfs_list_step(client, "a", &entry);
        out.terminated =
            entry.name_length <= RFS_LIST_ENTRY_NAME_SIZE && entry.name[entry.name_length] == '\0';
        if (out.terminated) {
            out.bytes.assign(entry.name, entry.name + entry.name_length);
        }
        break;
    }
    case RFS_CMD_FIND:
        out.result = rfs_find(client, "a");
        break;
    case RFS_CMD_CHDIR: {
        rfs_path directory{};
        out.result = rfs_chdir(client, "a", &directory);
        const char* text = directory.text;
        const char* end = static_cast<const char*>(memchr(text, '\0', sizeof directory.text));
        out.terminated = end != nullptr;
        if (end != nullptr) {
            out.bytes.assign(text, end + 1);
        }
        break;
    }
    case RFS_CMD_MKDIR:
        out.result = rfs_mkdir(client, "a");
        break;
    default:
        out.known = false;
        break;
    }
    return out;
}

} // namespace client_calls
