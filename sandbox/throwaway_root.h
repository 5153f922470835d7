// The throw-away root: a private mount namespace whose "/" is a fresh tmpfs
// (or a directory the user names), so nothing the service opens, writes or
// removes can reach the machine's own file system.
#pragma once

#include <string>

namespace sandbox {

struct root_layout {
    // Bind this host directory as the new "/" instead of a fresh tmpfs.
    std::string host_dir;
    // Host path of a pty slave to bind onto "/dev/smd8"; empty: no channel.
    std::string channel_device;
    // Size limit of the fresh tmpfs root.
    std::string tmpfs_size = "512m";
};

// Unshares the mount and PID namespaces (and a user namespace when not root,
// mapping the caller to root inside). Returns an empty string or one line
// saying why it cannot be done.
std::string unshare_namespaces();

// Builds the root in the current, already unshared mount namespace and moves
// into it with pivot_root, detaching the old root so no path leads back.
// Inside: /usr bound read-only with lib, lib64, bin, sbin links into it, a
// read-only /proc of the new PID namespace (the caller must be its first
// process), /dev with the channel when asked, /tmp. Returns "" or an error.
std::string build_root_and_pivot(const root_layout& layout);

// For tests and fuzzers that call handlers in-process: moves the calling
// process into a throw-away root. The original process stays outside only to
// wait and exit with the same status; everything after the call runs inside,
// as the first process of a new PID namespace that dies with its parent.
// Returns "" or one line saying why it cannot run.
std::string enter_throwaway_root(const root_layout& layout = {});

} // namespace sandbox
