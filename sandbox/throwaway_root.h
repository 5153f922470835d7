// SPDX-License-Identifier: MIT
// The throw-away root: a private mount namespace whose "/" is a fresh tmpfs
// (or a directory the user names), so nothing the service opens, writes or
// removes can reach the machine's own file system.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace sandbox {

struct root_layout {
    // Bind this host directory as the new "/" instead of a fresh tmpfs.
    std::string host_dir;
    // Host path of a pty slave to bind onto "/dev/smd8"; empty: no channel.
    std::string channel_device;
    // A file of host_dir that the inside may read but never change, remove
    // or replace (bound onto itself read-only); "" for none.
    std::string sealed_file;
    // Size limit of the fresh tmpfs root.
    std::string tmpfs_size = "512m";
    // Covers /proc/keys, /proc/key-users and the builder's mountinfo and
    // task directory with empty stand-ins (a daemon's root). A root in which
    // further roots are built leaves them: the kernel mounts a /proc in a
    // user namespace only where one is wholly visible already.
    bool cover_host_facts = false;
    // With cover_host_facts, the whole task directory too: each thread of an
    // emulator running the daemon has a mountinfo there. (A native daemon has
    // one thread; a sanitizer's leak checker lists the task directory.)
    bool cover_threads = false;
};

// Unshares the mount and PID namespaces (and a user namespace when not root,
// mapping the caller to root inside). With own_user_namespace, root gets a
// user namespace too, every uid and gid mapped to itself: the capabilities
// inside then reach only these namespaces, so no /proc/PID/map_files link
// (CAP_SYS_ADMIN over the host's namespace) opens a file mapped from the
// host. Returns an empty string or one line saying why it cannot be done.
std::string unshare_namespaces(bool own_user_namespace = false);

// The namespaces of a confined process, such as the daemon a session runs:
// a user namespace of its own also for root, and new network, IPC, UTS and
// cgroup namespaces, so nothing of the host's sockets, shared memory, host
// name or cgroups is reachable and no capability held inside counts outside.
// Run as root, the ids inside are those of the host but for root itself,
// which trades places with an unprivileged host id (owner_ids()): what
// root inside creates belongs on the host to that id, never to the host's
// root, so no file it makes can be set-id root outside. "" or one line.
std::string unshare_confined_namespaces();

// The unprivileged host user and group that root inside a confined
// namespace stands for when the tool runs as root: the invoking user of
// sudo (SUDO_UID, SUDO_GID), else nobody (65534).
struct host_ids {
    uid_t uid;
    gid_t gid;
};
host_ids owner_ids();

// Builds the root in the current, already unshared mount namespace and moves
// into it with pivot_root, detaching the old root so no path leads back.
// Inside: /usr bound read-only with lib, lib64, bin, sbin links into it, a
// read-only /proc of the new PID namespace (the caller must be its first
// process), /dev with the channel when asked, /tmp. Returns "" or an error.
std::string build_root_and_pivot(const root_layout& layout);

// What the process that stays outside does while the inside runs: given the
// inside's pid, it returns the status to exit with.
using outside_role = std::function<int(pid_t inside)>;

// Waits for the inside and returns its exit status (128 + signal when killed).
int wait_for_inside(pid_t inside);

// Forks, after unshare_namespaces: the parent runs outside and exits with its
// result; the child, the first process of the new PID namespace, dies with
// its parent, builds the root and returns "" inside it (or exits with one
// line on stderr).
std::string fork_into_root(const root_layout& layout, const outside_role& outside);

// For tests and fuzzers that call handlers in-process: moves the calling
// process into a throw-away root. The original process stays outside only to
// wait and exit with the same status; everything after the call runs inside,
// as the first process of a new PID namespace that dies with its parent.
// Returns "" or one line saying why it cannot run.
std::string enter_throwaway_root(const root_layout& layout = {});

} // namespace sandbox
