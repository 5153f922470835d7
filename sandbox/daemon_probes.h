// SPDX-License-Identifier: MIT
// What the tool reads in /proc to know how far the daemon's start has got,
// so the first request and a card inserted at once never race it.
#pragma once

#include <sys/types.h>

namespace sandbox {

// True when process `pid` holds the character device open at channel_slave
// (a descriptor of the tool's for the same pty slave).
bool holds_channel(pid_t pid, int channel_slave);

// True when process `pid` is blocked waiting on descriptors: the daemon's
// start-up (storage roots, working directory) is behind it. The system call
// it waits in is read from /proc; an emulator such as qemu-user waits in the
// host's call of the same name. True, too, when it cannot be told.
bool waits_on_descriptors(pid_t pid);

} // namespace sandbox
