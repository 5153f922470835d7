// SPDX-License-Identifier: MIT
#include "paths/remove_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Depth needs no limit of its own: every level adds at least "/x" to a path
// that must fit JOIN_PATH_SIZE, so the walk is at most ~128 levels deep, each
// with one path buffer and one stream.

bool join_path(const char* directory, const char* name, char (&out)[JOIN_PATH_SIZE]) {
    const size_t directory_length = strlen(directory);
    const bool needs_slash = directory_length == 0 || directory[directory_length - 1] != '/';
    const size_t name_length = strlen(name);
    const size_t total = directory_length + (needs_slash ? 1 : 0) + name_length;
    if (total >= JOIN_PATH_SIZE) {
        out[0] = '\0';
        return false;
    }
    memcpy(out, directory, directory_length);
    size_t at = directory_length;
    if (needs_slash) {
        out[at++] = '/';
    }
    memcpy(out + at, name, name_length);
    out[total] = '\0';
    return true;
}

namespace {

// One entry of a directory being emptied. The type the directory reports
// spares an lstat() of every child; only where the file system does not
// report it is the child looked at first.
void remove_child(const char* child, unsigned char type) {
    switch (type) {
    case DT_REG:
        unlink(child); // a failure beneath the named directory is not reported
        return;
    case DT_DIR:
    case DT_UNKNOWN:
        remove_tree(child);
        // Removes a child directory just emptied; fails harmlessly for
        // anything else remove_tree found.
        rmdir(child);
        return;
    default:
        return; // links, devices, FIFOs, sockets: left alone, never followed
    }
}

} // namespace

int remove_tree(const char* path) {
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return 0;
    }
    if (S_ISREG(status.st_mode)) {
        return remove(path) == 0 ? 0 : -1;
    }
    if (!S_ISDIR(status.st_mode)) {
        return 0; // links, devices, FIFOs, sockets: left alone, never followed
    }
    DIR* directory = opendir(path);
    if (directory == nullptr) {
        return -1;
    }
    char child[JOIN_PATH_SIZE];
    while (const dirent* entry = readdir(directory)) {
        // A child path that does not fit is neither descended into nor removed.
        if (!join_path(path, entry->d_name, child)) {
            continue;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        remove_child(child, entry->d_type);
    }
    closedir(directory);
    return 0;
}
