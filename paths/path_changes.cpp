// SPDX-License-Identifier: MIT
#include "paths/path_changes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channel/reply.h"
#include "paths/path_rules.h"
#include "paths/remove_tree.h"

static_assert(CHDIR_CWD_LIMIT + 1 <= RFS_PATH_BUFFER_SIZE, "room for the appended '/'");

namespace {

// Takes one NUL-terminated path of at most RFS_PATH_ARG_MAX bytes out of
// data[0, length) into buffer; returns the bytes used, NUL included, or 0
// when no NUL lies within the data or the path is too long.
uint16_t take_terminated_path(const uint8_t* data, uint16_t length, char* buffer) {
    const void* end = memchr(data, '\0', length);
    if (end == nullptr) {
        return 0;
    }
    const size_t path_length = static_cast<size_t>(static_cast<const uint8_t*>(end) - data);
    if (path_length > RFS_PATH_ARG_MAX) {
        return 0;
    }
    memcpy(buffer, data, path_length + 1);
    return static_cast<uint16_t>(path_length + 1);
}

// The chdir reply: a string whose NUL is counted in the data length.
void send_chdir_reply(int8_t fdpos, int8_t status, const char* text) {
    send_path_reply(fdpos, status, RFS_CMD_CHDIR, reinterpret_cast<const uint8_t*>(text),
                    static_cast<uint16_t>(strlen(text) + 1));
}

} // namespace

void handle_remove(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    if (!path_arg(request.data, request.length, path)) {
        return; // the one path command that leaves an invalid length unanswered
    }
    // "dir/*" names the directory itself; only one '*' is dropped.
    const size_t path_length = strlen(path);
    if (path_length > 0 && path[path_length - 1] == '*') {
        path[path_length - 1] = '\0';
    }
    int8_t status = RFS_STATUS_FAILED;
    if (sd_guard(path)) {
        if (access(path, F_OK) != 0) {
            printf("file: %s not found\n\r", path);
        } else if (remove_tree(path) != 0) {
            printf("file: %s delete failed\n\r", path);
        } else {
            status = RFS_STATUS_OK;
        }
    }
    send_path_reply(request.tag, status, RFS_CMD_REMOVE, nullptr, 0);
}

void handle_move(const request_view& request) {
    int8_t status = RFS_STATUS_FAILED;
    char source[RFS_PATH_BUFFER_SIZE];
    char destination[RFS_PATH_BUFFER_SIZE];
    if (request.length == 0) {
        printf("datalen is invalid\n\r");
    } else {
        // Both paths must end in their NUL within the data: nothing beyond
        // the data is read.
        const uint16_t source_used = take_terminated_path(request.data, request.length, source);
        const bool paths_taken =
            source_used != 0 &&
            take_terminated_path(request.data + source_used,
                                 static_cast<uint16_t>(request.length - source_used),
                                 destination) != 0;
        if (!paths_taken) {
            printf("pathlen is invalid\n\r");
        } else if (sd_guard_pair(source, destination)) {
            if (access(source, F_OK) != 0) {
                printf("file: %s not found\n\r", source);
            } else if (rename(source, destination) != 0) {
                // A rename only: nothing is copied between file systems.
                printf("file: move %s %s failed\n\r", source, destination);
            } else {
                status = RFS_STATUS_OK;
            }
        }
    }
    send_path_reply(request.tag, status, RFS_CMD_MOVE, nullptr, 0);
}

void handle_chdir(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    if (!path_arg(request.data, request.length, path)) {
        send_chdir_reply(request.tag, RFS_STATUS_FAILED, "");
        return;
    }
    if (!sd_guard(path)) {
        send_chdir_reply(request.tag, RFS_STATUS_FAILED, path);
        return;
    }
    if (access(path, F_OK) != 0) {
        printf("file: %s not found\n\r", path);
        send_chdir_reply(request.tag, RFS_STATUS_FAILED, path);
        return;
    }
    printf("chdir: %s\n\r", path);
    if (chdir(path) != 0) {
        printf("file: %s chdir failed\n\r", path);
        send_chdir_reply(request.tag, RFS_STATUS_FAILED, path);
        return;
    }
    char working[RFS_PATH_BUFFER_SIZE];
    if (getcwd(working, CHDIR_CWD_LIMIT) == nullptr) {
        // The working directory has moved all the same; only the answer fails.
        printf("file: %s chdir resp failed\n\r", path);
        send_chdir_reply(request.tag, RFS_STATUS_FAILED, path);
        return;
    }
    printf("current workdir: %s\n\r", working);
    // Always appended, so the root directory is answered as "//": the peer
    // joins names straight onto the answer.
    const size_t working_length = strlen(working);
    working[working_length] = '/';
    working[working_length + 1] = '\0';
    send_chdir_reply(request.tag, RFS_STATUS_OK, working);
}

void handle_mkdir(const request_view& request) {
    char path[RFS_PATH_BUFFER_SIZE];
    int8_t status = RFS_STATUS_FAILED;
    if (path_arg(request.data, request.length, path) && sd_guard(path)) {
        if (access(path, F_OK) == 0) {
            printf("file: %s is already exit\n\r", path);
        } else {
            // One level only: missing parents are not created.
            printf("mkdir: %s\n\r", path);
            if (mkdir(path, MKDIR_MODE) != 0) {
                printf("file: %s mkdir failed\n\r", path);
            } else {
                status = RFS_STATUS_OK;
            }
        }
    }
    send_path_reply(request.tag, status, RFS_CMD_MKDIR, nullptr, 0);
}
