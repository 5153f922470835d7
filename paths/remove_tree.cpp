// SPDX-License-Identifier: MIT
#include "paths/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

// Each level is worked on through its open directory (openat, unlinkat), so
// the kernel's lookup of an entry costs the same at any depth. Depth needs no
// limit of its own: every level adds at least "/x" to a path length that must
// stay within CHILD_PATH_MAX, so the walk is at most 128 levels deep.
//
// The walk's memory is fixed, whatever the depth: one buffer of directory
// entries (getdents64) that the levels share as a stack, each level's last
// read lying above its parent's, and per level its descriptor, path length
// and place in the buffer. A parent's entries not yet worked on stay where
// they are while its child reads above them, so every directory is read
// straight through as the kernel hands it out, never sought back to an
// offset: on a file system whose offsets count the entries before them
// (tmpfs before Linux 6.6), a seek after removals would skip or repeat
// entries. Each level reads at most what leaves every level that can still
// lie below it room for one entry of the longest name, so the stack never
// runs out; the name of the child being emptied stays in its parent's
// entries, for the rmdir once it is done.

size_t child_path_length(size_t directory_length, bool ends_in_slash, size_t name_length) {
    return directory_length + (ends_in_slash ? 0 : 1) + name_length;
}

namespace {

// A record of getdents64, as the kernel lays it out (read field by field,
// the same with every C library): inode, offset, the record's length (a
// multiple of 8), the type, the NUL-terminated name. The longest, for a name
// of 255 bytes, takes 280 bytes.
constexpr size_t RECORD_LENGTH_AT = 16;
constexpr size_t RECORD_TYPE_AT = 18;
constexpr size_t RECORD_NAME_AT = 19;
constexpr size_t RECORD_MAX = 280;

// The levels' stack of entries, and the most one read asks for (as much as
// the C library's directory stream reads at a time).
constexpr size_t ENTRY_BUFFER_BYTES = 65536;
constexpr size_t READ_MAX = 32768;

// The named directory is level 0; a directory at level k >= 1 has a path of
// at least 2k characters ("/x" per level), at most CHILD_PATH_MAX.
constexpr size_t WALK_LEVELS = CHILD_PATH_MAX / 2 + 1;
static_assert(ENTRY_BUFFER_BYTES >= RECORD_MAX * WALK_LEVELS,
              "every level the path rule allows finds room for one entry");

struct walk_level {
    int directory;
    size_t path_length;
    bool ends_in_slash;
    size_t start; // of its entries in entry_buffer
    size_t next;  // the entry worked on (while a child is emptied: that child)
    size_t end;   // of its last read
};

// One walk at a time: the daemon serves one request after the other.
alignas(8) unsigned char entry_buffer[ENTRY_BUFFER_BYTES];
walk_level walk_levels[WALK_LEVELS];

bool is_dot_entry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

struct dir_entry {
    uint16_t record_length;
    unsigned char type;
    const char* name;
};

dir_entry entry_at(size_t at) {
    dir_entry entry{};
    memcpy(&entry.record_length, entry_buffer + at + RECORD_LENGTH_AT, sizeof entry.record_length);
    entry.type = entry_buffer[at + RECORD_TYPE_AT];
    entry.name = reinterpret_cast<const char*>(entry_buffer + at + RECORD_NAME_AT);
    return entry;
}

// Where the record after the one at `at` starts, in a read that ends at
// `end`; the end for a record that does not fit, which no kernel returns but
// which must not stall the walk.
size_t after_record(size_t at, size_t end) {
    const size_t length = entry_at(at).record_length;
    return length > RECORD_NAME_AT && length <= end - at ? at + length : end;
}

// How many levels can still lie below a directory whose path is
// path_length long: its child's path is at least one character longer
// than its own and a slash, each further level two characters more.
size_t levels_below(size_t path_length, bool ends_in_slash) {
    const size_t shortest_child = path_length + (ends_in_slash ? 0 : 1) + 1;
    return shortest_child > CHILD_PATH_MAX ? 0 : 1 + (CHILD_PATH_MAX - shortest_child) / 2;
}

// Reads the next entries of the level's directory above its parent's: at
// most what leaves room for one entry at every level that can lie below it.
// Their bytes, 0 at the end, -1 on failure.
long read_entries(const walk_level& level) {
    const size_t kept_below = RECORD_MAX * levels_below(level.path_length, level.ends_in_slash);
    if (level.start + kept_below + RECORD_MAX > ENTRY_BUFFER_BYTES) {
        return -1; // cannot be within the path rule (see the static_assert)
    }
    const size_t room = ENTRY_BUFFER_BYTES - level.start - kept_below;
    return syscall(SYS_getdents64, level.directory, entry_buffer + level.start,
                   room > READ_MAX ? READ_MAX : room);
}

// The walk neither descends into nor removes dots and children whose path
// does not fit; the child's path length otherwise.
bool takes_entry(const walk_level& level, const dir_entry& entry, size_t* child_length) {
    *child_length = child_path_length(level.path_length, level.ends_in_slash, strlen(entry.name));
    return *child_length <= CHILD_PATH_MAX && !is_dot_entry(entry.name);
}

// The type the directory reports spares an lstat() of every child; only
// where the file system does not report it is the child looked at first.
unsigned char type_of(int parent, const dir_entry& entry) {
    if (entry.type != DT_UNKNOWN) {
        return entry.type;
    }
    struct stat status {};
    if (fstatat(parent, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return DT_UNKNOWN;
    }
    return S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_LNK;
}

// Works on the level's next entry: deletes a file, or opens a child
// directory and returns it, to be emptied before the entry is left (-1
// otherwise: the entry is done).
int work_on_entry(const walk_level& level, size_t* child_length) {
    const dir_entry entry = entry_at(level.next);
    if (!takes_entry(level, entry, child_length)) {
        return -1;
    }
    switch (type_of(level.directory, entry)) {
    case DT_REG:
        unlinkat(level.directory, entry.name, 0); // a failure beneath is not reported
        return -1;
    case DT_DIR:
    case DT_UNKNOWN: {
        // A child that is no directory (or has become a link since it was
        // listed) is not opened.
        const int child =
            openat(level.directory, entry.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            unlinkat(level.directory, entry.name, AT_REMOVEDIR); // fails harmlessly
        }
        return child;
    }
    default:
        return -1; // links, devices, FIFOs, sockets: left alone, never followed
    }
}

// Empties the open directory `directory` and its child directories, removing
// each child directory once it is empty, and closes it.
void empty_directory(int directory, size_t path_length, bool ends_in_slash) {
    size_t depth = 0;
    walk_levels[0] = {directory, path_length, ends_in_slash, 0, 0, 0};
    for (;;) {
        walk_level& level = walk_levels[depth];
        if (level.next + RECORD_NAME_AT >= level.end) {
            const long got = read_entries(level);
            if (got > 0) {
                level.next = level.start;
                level.end = level.start + static_cast<size_t>(got);
                continue;
            }
            // The end, or a directory that cannot be read further.
            close(level.directory);
            if (depth == 0) {
                return;
            }
            walk_level& parent = walk_levels[--depth];
            // Removes the child directory just emptied; fails harmlessly for
            // one that kept an entry.
            unlinkat(parent.directory, entry_at(parent.next).name, AT_REMOVEDIR);
            parent.next = after_record(parent.next, parent.end);
            continue;
        }
        size_t child_length = 0;
        const int child = work_on_entry(level, &child_length);
        if (child < 0) {
            level.next = after_record(level.next, level.end);
        } else if (depth + 1 == WALK_LEVELS) { // not within the path rule: kept so
            close(child);
            unlinkat(level.directory, entry_at(level.next).name, AT_REMOVEDIR);
            level.next = after_record(level.next, level.end);
        } else {
            // Records are whole multiples of 8 bytes: the child's start is aligned.
            walk_levels[++depth] = {child, child_length, false, level.end, level.end, level.end};
        }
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
