// SPDX-License-Identifier: MIT
#include "sandbox/daemon_privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace sandbox {
namespace {

// Strips the calling thread down to the two capabilities in KEPT: it shrinks the bounding set,
// clears the ambient set, replaces the thread's own sets and last sets no_new_privs. The order
// matters, as dropping from the bounding set needs an effective CAP_SETPCAP, which capset takes
// away. The first step that fails ends the run with one line of text, and what was dropped before
// it stays dropped.
constexpr int KEPT[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

bool kept(int capability) {
    for (const int one : KEPT) {
        if (one == capability) {
            return true;
        }
    }
    return false;
}

std::string failure(const std::string& what) {
    return what + ": " + strerror(errno);
}

} // namespace

std::string drop_daemon_privileges() {
    // CAP_SETPCAP is what lets the bounding set shrink: it goes last.
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        // The loop ends at the first number the kernel rejects, so capabilities newer than the
        // headers go too.
        if (!kept(capability) && capability != CAP_SETPCAP &&
            prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) {
            return failure("drop capability " + std::to_string(capability) +
                           " from the bounding set");
        }
    }
    if (prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0) != 0) {
        return failure("drop CAP_SETPCAP from the bounding set");
    }
    // EINVAL comes from a kernel without ambient capabilities, which has none to clear.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
        return failure("clear the ambient capabilities");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    for (const int one : KEPT) {
        // The two kept are numbers 1 and 2, so word 0 becomes 6 and word 1 stays 0; inheritable
        // stays empty.
        const uint32_t bit = 1U << (one % 32);
        sets[one / 32].effective |= bit;
        sets[one / 32].permitted |= bit;
    }
    // Root's exec gives it the bounding set again: what it kept.
    if (syscall(SYS_capset, &header, sets) != 0) {
        return failure("set the daemon's capabilities");
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return failure("set no_new_privs");
    }
    return {};
}

} // namespace sandbox
