// SPDX-License-Identifier: MIT
#include "paths/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

// Each level is worked on through its open directory (openat, unlinkat), so
// the kernel's lookup of an entry costs the same at any depth. Depth needs no
// limit of its own: every level adds at least "/x" to a path length that must
// stay within CHILD_PATH_MAX, so the walk is at most 128 levels deep.
//
// The walk's memory is fixed, whatever the depth: one buffer of directory
// entries (getdents64) shared by all levels, and per level its descriptor,
// its path length and where its name sits in one buffer of the names down
// to the current directory (within the same 255 characters). Going into a
// child gives the buffer to the child, so the parent's place must be kept by
// the kernel: a read is cut just after its first entry that may be a
// directory, by moving the directory's offset back to that entry's d_off
// before any entry of the read is removed. Once the child is done the
// parent's next read starts right after it. The seek has to come first: on a
// file system whose offsets count the entries before them (older tmpfs), an
// entry removed in between would move the place, and entries after it would
// be skipped or met twice. The offset only moves forward, so every entry is
// met once, those that cannot be removed included.

size_t child_path_length(size_t directory_length, bool ends_in_slash, size_t name_length) {
    return directory_length + (ends_in_slash ? 0 : 1) + name_length;
}

namespace {

// The buffer of one read, and the smallest read: one entry with a name of
// 255 bytes takes a 280-byte record. A read after a cut asks for the
// smallest size and each read worked through to its end doubles it again, so
// a directory of many child directories re-reads few entries per child.
constexpr size_t ENTRY_BUFFER_BYTES = 8192;
constexpr size_t SMALLEST_READ_BYTES = 512;
static_assert(SMALLEST_READ_BYTES >= offsetof(dirent64, d_name) + 256,
              "the smallest read holds an entry of the longest name");

// The named directory is level 0; a directory at level k >= 1 has a path of
// at least 2k characters ("/x" per level), at most CHILD_PATH_MAX.
constexpr size_t WALK_LEVELS = CHILD_PATH_MAX / 2 + 1;

struct walk_level {
    int directory;
    size_t path_length;
    bool ends_in_slash;
    size_t name_offset; // of its name in walk_names (levels >= 1)
    size_t read_bytes;  // what its next read asks for
};

// One walk at a time: the daemon serves one request after the other.
alignas(dirent64) unsigned char entry_buffer[ENTRY_BUFFER_BYTES];
walk_level walk_levels[WALK_LEVELS];
// Each level's name and a NUL, the levels' one after the other: the names
// and the slashes between them are part of a path of at most CHILD_PATH_MAX.
char walk_names[CHILD_PATH_MAX + 1];

bool is_dot_entry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

const dirent64* entry_at(size_t offset) {
    return reinterpret_cast<const dirent64*>(entry_buffer + offset);
}

// The walk neither descends into nor removes dots and children whose path
// does not fit; the child's path length otherwise.
bool takes_entry(const walk_level& level, const dirent64* entry, size_t* child_length) {
    *child_length =
        child_path_length(level.path_length, level.ends_in_slash, strlen(entry->d_name));
    return *child_length <= CHILD_PATH_MAX && !is_dot_entry(entry->d_name);
}

// The type the directory reports spares an lstat() of every child; only
// where the file system does not report it is the child looked at first.
unsigned char type_of(int parent, const dirent64* entry) {
    if (entry->d_type != DT_UNKNOWN) {
        return entry->d_type;
    }
    struct stat status {};
    if (fstatat(parent, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN;
    }
    return S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
}

// Where the read of `bytes` bytes must end so that the walk may go into its
// directories: just after its first entry that may be one, with the
// directory's offset moved there. `enter` turns false when the offset
// cannot be moved: the read is then worked through whole and none of its
// directories is gone into.
size_t cut_read(walk_level& level, size_t bytes, bool* enter) {
    *enter = true;
    size_t child_length = 0;
    for (size_t offset = 0; offset < bytes; offset += entry_at(offset)->d_reclen) {
        const dirent64* entry = entry_at(offset);
        if (!takes_entry(level, entry, &child_length) ||
            (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
            continue;
        }
        const size_t next = offset + entry->d_reclen;
        if (next == bytes) {
            break; // the directory's offset is right after it already
        }
        if (lseek(level.directory, entry->d_off, SEEK_SET) != entry->d_off) {
            *enter = false;
            break;
        }
        level.read_bytes = SMALLEST_READ_BYTES;
        return next;
    }
    level.read_bytes =
        level.read_bytes * 2 > ENTRY_BUFFER_BYTES ? ENTRY_BUFFER_BYTES : level.read_bytes * 2;
    return bytes;
}

// Works through the entries of one read up to `end`, in their order;
// returns a child directory it opened to be emptied next (always the last
// entry worked on), or -1.
int work_through(const walk_level& level, size_t end, bool enter, const dirent64** opened,
                 size_t* opened_length) {
    size_t child_length = 0;
    for (size_t offset = 0; offset < end; offset += entry_at(offset)->d_reclen) {
        const dirent64* entry = entry_at(offset);
        if (!takes_entry(level, entry, &child_length)) {
            continue;
        }
        switch (type_of(level.directory, entry)) {
        case DT_REG:
            unlinkat(level.directory, entry->d_name, 0); // a failure beneath is not reported
            break;
        case DT_DIR:
        case DT_UNKNOWN: {
            // A child that is no directory (or has become a link since it
            // was listed) is not opened.
            const int child = enter ? openat(level.directory, entry->d_name,
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1;
            if (child >= 0) {
                *opened = entry;
                *opened_length = child_length;
                return child;
            }
            // Fails harmlessly for one that holds entries.
            unlinkat(level.directory, entry->d_name, AT_REMOVEDIR);
            break;
        }
        default:
            break; // links, devices, FIFOs, sockets: left alone, never followed
        }
    }
    return -1;
}

// Empties the open directory `directory` and its child directories, removing
// each child directory once it is empty, and closes it.
void empty_directory(int directory, size_t path_length, bool ends_in_slash) {
    size_t depth = 0;
    size_t names_end = 0;
    walk_levels[0] = {directory, path_length, ends_in_slash, 0, ENTRY_BUFFER_BYTES};
    for (;;) {
        walk_level& level = walk_levels[depth];
        const ssize_t got = getdents64(level.directory, entry_buffer, level.read_bytes);
        if (got <= 0) { // the end, or a directory that cannot be read further
            close(level.directory);
            if (depth == 0) {
                return;
            }
            --depth;
            // Removes the child directory just emptied; fails harmlessly for
            // one that kept an entry.
            unlinkat(walk_levels[depth].directory, walk_names + level.name_offset, AT_REMOVEDIR);
            names_end = level.name_offset;
            continue;
        }
        bool enter = true;
        const size_t end = cut_read(level, static_cast<size_t>(got), &enter);
        const dirent64* opened = nullptr;
        size_t opened_length = 0;
        const int child = work_through(level, end, enter, &opened, &opened_length);
        if (child < 0) {
            continue;
        }
        const size_t name_length = strlen(opened->d_name);
        // Within the path rule both always fit; the checks keep it so.
        if (depth + 1 == WALK_LEVELS || names_end + name_length + 1 > sizeof walk_names) {
            close(child);
            unlinkat(level.directory, opened->d_name, AT_REMOVEDIR);
            continue;
        }
        memcpy(walk_names + names_end, opened->d_name, name_length + 1);
        walk_levels[++depth] = {child, opened_length, false, names_end, ENTRY_BUFFER_BYTES};
        names_end += name_length + 1;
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
    // O_NOFOLLOW: a directory swapped for a link since the lstat() is not
    // followed ("dir/" with its slash still names what the link points to,
    // as lstat() saw it).
    const int directory = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directory < 0) {
        return -1;
    }
    const size_t path_length = strlen(path);
    empty_directory(directory, path_length, path_length > 0 && path[path_length - 1] == '/');
    return 0;
}
