// SPDX-License-Identifier: MIT
// Handles on a session's namespaces and root, taken from its keeper, so a
// forked child of the tool can step into the tree the daemon sees: to
// prepare or inspect it, or to mount and unmount the emulated card.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "sandbox/unique_fd.h"

namespace sandbox {

class root_entry {
  public:
    // Opens the keeper's mount namespace, root and (when it is not the
    // tool's own) user namespace. "" or one line saying why not.
    std::string open_from(pid_t keeper);
    void close();

    // Runs fn in a forked child inside the namespaces and root (outside the
    // daemon's PID namespace). Returns fn's result as the child's exit
    // status (0 to 255, 128 + signal). Throws std::runtime_error when the
    // root cannot be entered or fn throws.
    int run_inside(const std::function<int()>& fn) const;

  private:
    std::string enter() const; // in the child
    unique_fd user_ns_, mount_ns_, root_;
};

} // namespace sandbox
