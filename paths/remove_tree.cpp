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

// A record of getdents64, as the kernel lays it out (read field by field,
// the same with every C library): inode, the offset just after the entry,
// the record's length, the type, the NUL-terminated name.
constexpr size_t RECORD_OFFSET_AT = 8;
constexpr size_t RECORD_LENGTH_AT = 16;
constexpr size_t RECORD_TYPE_AT = 18;
constexpr size_t RECORD_NAME_AT = 19;
static_assert(SMALLEST_READ_BYTES >= RECORD_NAME_AT + 256,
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
alignas(8) unsigned char entry_buffer[ENTRY_BUFFER_BYTES];
walk_level walk_levels[WALK_LEVELS];
// Each level's name and a NUL, the levels' one after the other: the names
// and the slashes between them are part of a path of at most CHILD_PATH_MAX.
char walk_names[CHILD_PATH_MAX + 1];

bool is_dot_entry(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

struct dir_entry {
    int64_t next_offset; // d_off
    uint16_t record_length;
    unsigned char type;
    const char* name;
};

dir_entry entry_at(size_t at) {
    dir_entry entry{};
    memcpy(&entry.next_offset, entry_buffer + at + RECORD_OFFSET_AT, sizeof entry.next_offset);
    memcpy(&entry.record_length, entry_buffer + at + RECORD_LENGTH_AT, sizeof entry.record_length);
    entry.type = entry_buffer[at + RECORD_TYPE_AT];
    entry.name = reinterpret_cast<const char*>(entry_buffer + at + RECORD_NAME_AT);
    return entry;
}

// Where the record after the one at `at` starts, in a read of `bytes`
// bytes; the end for a record that does not fit, which no kernel returns but
// which must not stall the walk.
size_t after_record(size_t at, size_t bytes) {
    const size_t length = entry_at(at).record_length;
    return length > RECORD_NAME_AT && length <= bytes - at ? at + length : bytes;
}

// Reads the next entries of `directory` into the shared buffer: their
// bytes, 0 at the end, -1 on failure.
long read_entries(int directory, size_t bytes) {
    return syscall(SYS_getdents64, directory, entry_buffer, bytes);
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

// Where the read of `bytes` bytes must end so that the walk may go into its
// directories: just after its first entry that may be one, with the
// directory's offset moved there. `enter` turns false when the offset
// cannot be moved: the read is then worked through whole and none of its
// directories is gone into.
size_t cut_read(walk_level& level, size_t bytes, bool* enter) {
    *enter = true;
    size_t child_length = 0;
    for (size_t offset = 0; offset + RECORD_NAME_AT < bytes; offset = after_record(offset, bytes)) {
        const dir_entry entry = entry_at(offset);
        if (!takes_entry(level, entry, &child_length) ||
            (entry.type != DT_DIR && entry.type != DT_UNKNOWN)) {
            continue;
        }
        const size_t next = after_record(offset, bytes);
        if (next == bytes) {
            break; // the directory's offset is right after it already
        }
        if (lseek(level.directory, entry.next_offset, SEEK_SET) != entry.next_offset) {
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
int work_through(const walk_level& level, size_t end, bool enter, dir_entry* opened,
                 size_t* opened_length) {
    size_t child_length = 0;
    for (size_t offset = 0; offset + RECORD_NAME_AT < end; offset = after_record(offset, end)) {
        const dir_entry entry = entry_at(offset);
        if (!takes_entry(level, entry, &child_length)) {
            continue;
        }
        switch (type_of(level.directory, entry)) {
        case DT_REG:
            unlinkat(level.directory, entry.name, 0); // a failure beneath is not reported
            break;
        case DT_DIR:
        case DT_UNKNOWN: {
            // A child that is no directory (or has become a link since it
            // was listed) is not opened.
            const int child = enter ? openat(level.directory, entry.name,
                                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                                    : -1;
            if (child >= 0) {
                *opened = entry;
                *opened_length = child_length;
                return child;
            }
            // Fails harmlessly for one that holds entries.
            unlinkat(level.directory, entry.name, AT_REMOVEDIR);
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
        const long got = read_entries(level.directory, level.read_bytes);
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
        dir_entry opened{};
        size_t opened_length = 0;
        const int child = work_through(level, end, enter, &opened, &opened_length);
        if (child < 0) {
            continue;
        }
        const size_t name_length = strlen(opened.name);
        // Within the path rule both always fit; the checks keep it so.
        if (depth + 1 == WALK_LEVELS || names_end + name_length + 1 > sizeof walk_names) {
            close(child);
            unlinkat(level.directory, opened.name, AT_REMOVEDIR);
            continue;
        }
        memcpy(walk_names + names_end, opened.name, name_length + 1);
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
