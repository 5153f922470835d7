// SPDX-License-Identifier: MIT
#include "paths/listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "channel/reply.h"
#include "paths/storage_roots.h"

namespace {

list_cursor cursor = {};

bool is_dot_entry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// Closes the old walk and opens the requested directory; the cursor holds no
// stream when that fails.
void start_walk(const char* path) {
    printf("new list: %s\n\r", path);
    if (cursor.stream != nullptr) {
        closedir(cursor.stream);
    }
    cursor.stream = opendir(path);
    strcpy(cursor.path, path); // path_arg output: fits RFS_PATH_BUFFER_SIZE
}

// A walk continues only for the same request text within the idle limit; a
// clock set back keeps it. The idle time ends when the request's frame was
// complete, not here: the sync() the dispatcher ran for this request lies
// between the two and is no delay of the client's.
bool walk_continues(const char* path, const timeval& arrived) {
    if (elapsed_ms(cursor.last_step, arrived) >= RFS_LIST_IDLE_MS) {
        printf("time too long befor last list\n\r");
        return false;
    }
    // Another directory named while a walk is open starts that directory's
    // walk rather than handing out entries of the old one.
    return strcmp(cursor.path, path) == 0;
}

// The next entry other than "." and ".." into record, or the end of the walk
// (record left all zero, the stream closed).
void step_walk(uint8_t* record) {
    while (const dirent* entry = readdir(cursor.stream)) {
        if (is_dot_entry(entry->d_name)) {
            continue;
        }
        // Looked up in the walked directory itself, links followed, so the
        // size and time are always this entry's whatever the working
        // directory is; a failed lookup leaves both 0.
        struct stat status {};
        if (fstatat(dirfd(cursor.stream), entry->d_name, &status, 0) == 0) {
            rfs_store_le32(record + RFS_LIST_ENTRY_FILE_SIZE,
                           static_cast<uint32_t>(status.st_size));
            rfs_store_le32(record + RFS_LIST_ENTRY_MTIME, static_cast<uint32_t>(status.st_mtime));
        }
        // The first RFS_LIST_ENTRY_NAME_SIZE bytes; no NUL when the name fills them.
        memcpy(record + RFS_LIST_ENTRY_NAME, entry->d_name,
               strnlen(entry->d_name, RFS_LIST_ENTRY_NAME_SIZE));
        return;
    }
    // The end of the directory and a read error look alike.
    printf("readdir end\n\r");
    closedir(cursor.stream);
    cursor.stream = nullptr;
}

} // namespace

int64_t elapsed_ms(const timeval& last, const timeval& now) {
    return (int64_t{now.tv_sec} - int64_t{last.tv_sec}) * 1000 +
           (int64_t{now.tv_usec} - int64_t{last.tv_usec}) / 1000;
}

const list_cursor& list_cursor_state() {
    return cursor;
}

void set_list_last_step(const timeval& when) {
    cursor.last_step = when;
}

void reset_list_cursor() {
    if (cursor.stream != nullptr) {
        closedir(cursor.stream);
    }
    cursor = {};
}

void handle_list(const request_view& request) {
    uint8_t record[RFS_LIST_ENTRY_SIZE] = {};
    char path[RFS_PATH_BUFFER_SIZE];
    // Refusals leave the cursor, its last step and the working directory alone.
    if (!path_arg(request.data, request.length, path) || !sd_guard(path)) {
        send_path_reply(request.tag, RFS_STATUS_FAILED, RFS_CMD_LIST, record, sizeof record);
        return;
    }
    if (cursor.stream == nullptr || !walk_continues(path, request.arrived)) {
        start_walk(path);
    }
    int8_t status = RFS_STATUS_FAILED;
    if (cursor.stream != nullptr) {
        // The step runs in the named directory, as it always has; the entry
        // lookup itself no longer depends on it.
        int ignored = chdir(path);
        (void)ignored;
        gettimeofday(&cursor.last_step, nullptr);
        printf("ls :tv_sec %d, tv_usec %d\n\r", static_cast<int>(cursor.last_step.tv_sec),
               static_cast<int>(cursor.last_step.tv_usec));
        step_walk(record);
        status = RFS_STATUS_OK;
    }
    // Every list that passed its checks leaves the ufs root as working directory.
    int ignored = chdir(RFS_UFS_ROOT);
    (void)ignored;
    send_path_reply(request.tag, status, RFS_CMD_LIST, record, sizeof record);
}
