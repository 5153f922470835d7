// SPDX-License-Identifier: MIT
#include "sandbox/daemon_probes.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace sandbox {

// Tells from /proc what another process is doing at this instant; neither probe waits, so a caller
// has to poll. One compares the device number behind the process's descriptors with that of
// channel_slave, so the path it was opened by does not matter; the other looks up the system call
// the process is blocked in. They fail in opposite directions: an unreadable descriptor directory
// means no, a system call file that cannot be opened means yes.
bool holds_channel(pid_t pid, int channel_slave) {
    struct stat slave {};
    if (fstat(channel_slave, &slave) != 0) {
        return false;
    }
    const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(fd_dir.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (const dirent* entry = readdir(dir)) {
        struct stat st {};
        // Flags of 0 follow the link to the open file itself; a descriptor closed since readdir
        // fails here and is skipped.
        if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
            S_ISCHR(st.st_mode) && st.st_rdev == slave.st_rdev) {
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

bool waits_on_descriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    FILE* file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        return true; // cannot be told here: do not wait for it
    }
    char word[32] = "";
    const bool read = fscanf(file, "%31s", word) == 1;
    fclose(file);
    // A process that is not blocked shows "running" in place of a number.
    if (!read || strcmp(word, "running") == 0) {
        return false;
    }
    // The first word is the call's decimal number, e.g. 7 for poll on x86-64; -1, blocked outside
    // a system call, matches none below.
    const long number = strtol(word, nullptr, 10);
    // Each architecture has its own set: arm64 and riscv64 have no select or
    // poll, only their p-variants; 32-bit ones add 64-bit-time variants.
    constexpr long WAITING_CALLS[] = {
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS__newselect
        SYS__newselect,
#endif
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_pselect6
        SYS_pselect6,
#endif
#ifdef SYS_ppoll
        SYS_ppoll,
#endif
#ifdef SYS_pselect6_time64
        SYS_pselect6_time64,
#endif
#ifdef SYS_ppoll_time64
        SYS_ppoll_time64,
#endif
    };
    for (const long call : WAITING_CALLS) {
        if (number == call) {
            return true;
        }
    }
    return false;
}

} // namespace sandbox
