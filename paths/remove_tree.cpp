// SPDX-License-Identifier: MIT
#include "paths/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Each level is worked on through its open directory (openat, unlinkat), so
// the kernel's lookup of an entry costs the same at any depth. Depth needs no
// limit of its own: every level adds at least "/x" to a path length that must
// stay within CHILD_PATH_MAX, so the walk is at most ~128 levels deep, each
// holding one directory stream and no path.

size_t child_path_length(size_t directory_length, bool ends_in_slash, size_t name_length) {
    return directory_length + (ends_in_slash ? 0 : 1) + name_length;
}

namespace {

bool is_dot_entry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool empty_directory(int directory, size_t path_length, bool ends_in_slash);

// Opens the child directory `name` of `parent` and empties it. A child that
// is no directory (or has become a link since it was listed) is not opened.
void empty_child_directory(int parent, const char* name, size_t child_length) {
    const int child = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
        empty_directory(child, child_length, false);
    }
}

// One entry of a directory being emptied. The type the directory reports
// spares an lstat() of every child; only where the file system does not
// report it is the child looked at first.
void remove_child(int parent, const char* name, unsigned char type, size_t child_length) {
    if (type == DT_UNKNOWN) {
        struct stat status {};
        if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
        }
    }
    switch (type) {
    case DT_REG:
        unlinkat(parent, name, 0); // a failure beneath the named directory is not reported
        return;
    case DT_DIR:
    case DT_UNKNOWN:
        empty_child_directory(parent, name, child_length);
        // Removes a child directory just emptied; fails harmlessly for one
        // that kept an entry or could not be opened.
        unlinkat(parent, name, AT_REMOVEDIR);
        return;
    default:
        return; // links, devices, FIFOs, sockets: left alone, never followed
    }
}

// Empties the open directory `directory` and closes it; false when no
// stream could be made of it. path_length is the length of its path as the
// peer's path and the names down to it spell it.
bool empty_directory(int directory, size_t path_length, bool ends_in_slash) {
    DIR* stream = fdopendir(directory);
    if (stream == nullptr) {
        close(directory);
        return false;
    }
    while (const dirent* entry = readdir(stream)) {
        // A child path that does not fit is neither descended into nor removed.
        const size_t child_length =
            child_path_length(path_length, ends_in_slash, strlen(entry->d_name));
        if (child_length > CHILD_PATH_MAX || is_dot_entry(entry->d_name)) {
            continue;
        }
        remove_child(dirfd(stream), entry->d_name, entry->d_type, child_length);
    }
    closedir(stream);
    return true;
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
    // O_NOFOLLOW: a directory swapped for a link since the lstat() is not
    // followed ("dir/" with its slash still names what the link points to,
    // as lstat() saw it).
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return -1;
    }
    const size_t path_length = strlen(path);
    const bool ends_in_slash = path_length > 0 && path[path_length - 1] == '/';
    return empty_directory(directory, path_length, ends_in_slash) ? 0 : -1;
}
