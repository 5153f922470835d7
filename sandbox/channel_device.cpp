// SPDX-License-Identifier: MIT
#include "sandbox/channel_device.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "sandbox/fd_io.h"
#include "sandbox/unique_fd.h"

namespace sandbox {
namespace {

// Swaps what is bound at the channel path inside another process's root, without changing the
// caller's own namespaces. replace_channel_device forks a child, which runs swap_in_child and
// sends back its error text through a pipe; empty text together with exit status 0 means success.
// The child takes its mount copy first, then enters the target root, clears the old channel and
// attaches the copy.
constexpr const char CHANNEL_DEVICE[] = "/dev/smd8";

std::string failed(const std::string& what) {
    return what + ": " + errno_text();
}

// In a forked child: the detached copy of the slave's mount is taken where
// the tool's mounts are seen, then attached inside the session's root.
std::string swap_in_child(pid_t keeper, const std::string& slave_path) {
    // These descriptors are opened before any namespace changes, since the host's /proc paths need
    // not resolve afterwards.
    const std::string proc = "/proc/" + std::to_string(keeper);
    const unique_fd user_ns(open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    const unique_fd own_user_ns(open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    const unique_fd mount_ns(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    const unique_fd root(open((proc + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat user_st {
    }, own_user_st{};
    if (!user_ns || !own_user_ns || !mount_ns || !root || fstat(user_ns.get(), &user_st) != 0 ||
        fstat(own_user_ns.get(), &own_user_st) != 0) {
        return failed("cannot open the namespaces of the throw-away root");
    }
    // Equal inodes mean the keeper shares this process's user namespace, so there is none to join.
    if (user_st.st_ino != own_user_st.st_ino) {
        // Without root: the session's user namespace gives the right to mount,
        // in a copy of the tool's mounts where the slave's path still resolves.
        if (setns(user_ns.get(), CLONE_NEWUSER) != 0 || unshare(CLONE_NEWNS) != 0) {
            return failed("cannot join the session's user namespace");
        }
    }
    unique_fd tree;
    // An empty path leaves tree empty, which later ends the work once the old channel is removed.
    if (!slave_path.empty()) {
        tree.reset(open_tree(AT_FDCWD, slave_path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC));
        if (!tree) {
            return failed("cannot take a mount of " + slave_path);
        }
    }
    // Joining a mount namespace resets the root and working directory to that namespace's root, so
    // the saved descriptor is needed to reach the keeper's own root.
    if (setns(mount_ns.get(), CLONE_NEWNS) != 0 || fchdir(root.get()) != 0 || chroot(".") != 0 ||
        chdir("/") != 0) {
        return failed("cannot enter the session's root");
    }
    // EINVAL means nothing is mounted there and ENOENT that the file is already gone, so
    // withdrawing twice succeeds. Unmounting comes before unlink, which fails with EBUSY on a
    // mount point.
    if (umount2(CHANNEL_DEVICE, MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
        return failed(std::string("cannot unmount the old channel at ") + CHANNEL_DEVICE);
    }
    if (unlink(CHANNEL_DEVICE) != 0 && errno != ENOENT) {
        return failed(std::string("cannot remove ") + CHANNEL_DEVICE);
    }
    if (!tree) {
        return {};
    }
    // A file mount needs an existing file as its target.
    const unique_fd placeholder(
        open(CHANNEL_DEVICE, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!placeholder) {
        return failed(std::string("cannot make ") + CHANNEL_DEVICE);
    }
    if (move_mount(tree.get(), "", AT_FDCWD, CHANNEL_DEVICE, MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        return failed(std::string("cannot bind the new channel at ") + CHANNEL_DEVICE);
    }
    return {};
}

} // namespace

void replace_channel_device(pid_t keeper, const std::string& slave_path) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(failed("cannot make a pipe to replace the channel"));
    }
    unique_fd error_read(fds[0]);
    unique_fd error_write(fds[1]);
    fflush(nullptr);
    // setns refuses to join a user namespace from a multithreaded process; the forked child has
    // one thread.
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error(failed("cannot fork to replace the channel"));
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        error_read.reset();
        report_line(error_write.get(), swap_in_child(keeper, slave_path));
        _exit(0);
    }
    // While the parent holds its write end, the read below would never reach end of file.
    error_write.reset();
    std::string error = read_to_end(error_read.get());
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        error = "the helper that replaces the channel died";
    }
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
}

} // namespace sandbox
