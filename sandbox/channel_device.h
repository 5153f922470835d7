// SPDX-License-Identifier: MIT
// The root's /dev/smd8 after the start: withdrawn when the emulated peer
// hangs up, bound to a fresh pty slave when it comes back, as a board's
// channel device goes and returns with the peer processor.
#pragma once

#include <sys/types.h>

#include <string>

namespace sandbox {

// Unmounts whatever is bound at /dev/smd8 in the root of `keeper`'s session
// and removes the file, so an open of /dev/smd8 there fails; then, unless
// slave_path is "", binds that pty slave (a host path of the tool's) at
// /dev/smd8 in its place. Throws std::runtime_error with one line saying what
// failed.
void replace_channel_device(pid_t keeper, const std::string& slave_path);

} // namespace sandbox
