// SPDX-License-Identifier: MIT
#include "sandbox/root_bound.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "sandbox/fd_io.h"

namespace sandbox {
namespace {

// A file costs at least an inode and usually a block: one file per 4 KiB of
// the bound keeps a peer from using up the inodes of DIR's file system.
constexpr uint64_t BYTES_PER_FILE = 4096;
constexpr int TREE_DEPTH_LIMIT = 256;

struct tree_usage {
    uint64_t bytes = 0;
    uint64_t files = 0;
};

// Adds up the blocks and entries below the directory open at fd, on its own
// file system, following no link.
void add_tree(int fd, int depth, tree_usage& total) {
    const int own = open_directory_unseen(fd);
    DIR* dir = own >= 0 ? fdopendir(own) : nullptr;
    if (dir == nullptr) {
        if (own >= 0) {
            close(own);
        }
        return;
    }
    struct stat top {};
    fstat(dirfd(dir), &top);
    for (const dirent* entry; (entry = readdir(dir)) != nullptr;) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
            continue;
        }
        struct stat st {};
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != top.st_dev) {
            continue;
        }
        total.bytes += static_cast<uint64_t>(st.st_blocks) * 512;
        total.files += 1;
        if (S_ISDIR(st.st_mode) && depth < TREE_DEPTH_LIMIT) {
            const int below =
                openat(dirfd(dir), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (below >= 0) {
                add_tree(below, depth + 1, total);
                close(below);
            }
        }
    }
    closedir(dir);
}

uint64_t minus(uint64_t a, uint64_t b) {
    return a > b ? a - b : 0;
}

} // namespace

uint64_t size_in_bytes(const std::string& size) {
    if (size.empty() || !isdigit(static_cast<unsigned char>(size[0]))) {
        return 0;
    }
    char* end = nullptr;
    const unsigned long long number = strtoull(size.c_str(), &end, 10);
    uint64_t unit = 1;
    switch (*end) {
    case '\0':
        break;
    case 'k':
    case 'K':
        unit = 1ULL << 10;
        break;
    case 'm':
    case 'M':
        unit = 1ULL << 20;
        break;
    case 'g':
    case 'G':
        unit = 1ULL << 30;
        break;
    default:
        return 0;
    }
    if (*end != '\0' && end[1] != '\0') {
        return 0;
    }
    return number > UINT64_MAX / unit ? 0 : number * unit;
}

root_bound::root_bound(int dir_fd, uint64_t bytes)
    : dir_fd_(dir_fd), bytes_(bytes), files_(bytes / BYTES_PER_FILE) {
    start_tree_ = measure_tree();
    room_ = {bytes_, files_};
    read_free(free_at_look_);
}

root_bound::usage root_bound::measure_tree() const {
    tree_usage total;
    add_tree(dir_fd_, 0, total);
    return {total.bytes, total.files};
}

// All the free blocks and inodes, those kept for privileged users included:
// the daemon's host user may be one of them (ext4's resuid), and its writes
// then leave f_bavail as it was.
bool root_bound::read_free(usage& free) const {
    struct statvfs info {};
    if (fstatvfs(dir_fd_, &info) != 0) {
        return false;
    }
    free.bytes = static_cast<uint64_t>(info.f_bfree) * info.f_frsize;
    free.files = static_cast<uint64_t>(info.f_ffree);
    return true;
}

bool root_bound::exceeded() {
    usage free_now;
    if (!read_free(free_now)) {
        return false;
    }
    // Nothing the session wrote since the last look can be more than what
    // the whole file system lost meanwhile.
    if (minus(free_at_look_.bytes, free_now.bytes) <= room_.bytes &&
        minus(free_at_look_.files, free_now.files) <= room_.files) {
        return false;
    }
    const usage tree = measure_tree();
    const usage added = {minus(tree.bytes, start_tree_.bytes),
                         minus(tree.files, start_tree_.files)};
    added_bytes_ = added.bytes;
    if (added.bytes > bytes_ || added.files > files_) {
        return true;
    }
    // Others wrote to the file system: look again once it has lost what the
    // session may still add.
    free_at_look_ = free_now;
    room_ = {bytes_ - added.bytes, files_ - added.files};
    return false;
}

} // namespace sandbox
