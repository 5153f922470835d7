// SPDX-License-Identifier: MIT
// The daemon's system call filter (seccomp), installed just before exec: the
// one list of the calls the daemon makes, what it is refused, and how the
// emulated board's sync() is answered. docs/host-emulation.md says why each
// rule is there.
#pragma once

#include <string>

namespace sandbox {

struct daemon_calls {
    // The daemon runs through a wrapper (an emulator such as qemu-user, or
    // env, sh): the filter then applies to the wrapper's own calls, which are
    // not the daemon's, so only the refusals below hold and every other call
    // is allowed. Without one, every call the daemon does not make ends it
    // (SIGSYS).
    bool wrapped = false;
    // sync() flushes the host's file systems as a board's flushes its flash.
    // Off (the default), the filter answers it with success at once: the
    // throw-away root is a tmpfs or a directory the host writes back anyway,
    // and one board's sync() must not cost what the host's dirty pages do.
    bool host_sync = false;
};

// In the daemon's process, after no_new_privs: installs the filter, which
// also holds for everything the daemon executes. Always refused (EPERM):
// chmod, fchmod and fchmodat with a set-user-ID or set-group-ID bit; the key
// calls (add_key, request_key, keyctl); mounts, file handles, namespaces,
// ptrace and the other ways out of the root; a foreign system call ABI ends
// the process. "" or one line saying why it could not be installed.
std::string confine_daemon_calls(const daemon_calls& calls);

} // namespace sandbox
