// SPDX-License-Identifier: MIT
#include "sandbox/root_entry.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "sandbox/fd_io.h"

namespace sandbox {

// Lets the tool run a function inside the keeper's mount namespace and root. open_from collects
// descriptors through the keeper's /proc entries; run_inside forks a child that joins them with
// enter and then calls the function, so the tool's own process stays where it is. A pipe carries
// error text back, and the exit status carries the result. open_from has to succeed before
// run_inside.
std::string root_entry::open_from(pid_t keeper) {
    const std::string proc = "/proc/" + std::to_string(keeper);
    mount_ns_.reset(open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    root_.reset(open((proc + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd keeper_user(open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    const unique_fd own_user(open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    struct stat keeper_user_st {
    }, own_user_st{};
    if (!mount_ns_ || !root_ || !keeper_user || !own_user ||
        fstat(keeper_user.get(), &keeper_user_st) != 0 ||
        fstat(own_user.get(), &own_user_st) != 0) {
        return "cannot open the namespaces of the throw-away root: " + errno_text();
    }
    // Equal inode numbers mean one shared user namespace. user_ns_ then stays empty and enter
    // skips that step, as setns refuses with EINVAL to rejoin the caller's current user namespace.
    if (keeper_user_st.st_ino != own_user_st.st_ino) {
        user_ns_ = std::move(keeper_user);
    }
    return {};
}

void root_entry::close() {
    user_ns_.reset();
    mount_ns_.reset();
    root_.reset();
}

std::string root_entry::enter() const {
    // Comes before the mount namespace, since joining the user namespace grants the capabilities
    // that the later setns and chroot need.
    if (user_ns_ && setns(user_ns_.get(), CLONE_NEWUSER) != 0) {
        return "cannot join the session's user namespace: " + errno_text();
    }
    // Root there, as the daemon is: what is made inside belongs to the same
    // user as what the daemon makes (the tool's own root may be another id
    // inside).
    // (Where setgroups is denied, the groups stay as they are.)
    if (user_ns_ && ((setgroups(0, nullptr) != 0 && errno != EPERM) || setresgid(0, 0, 0) != 0 ||
                     setresuid(0, 0, 0) != 0)) {
        return "cannot become root in the session's user namespace: " + errno_text();
    }
    if (setns(mount_ns_.get(), CLONE_NEWNS) != 0) {
        return "cannot join the session's mount namespace: " + errno_text();
    }
    // Joining the mount namespace resets the working directory and root, so the session's root is
    // reached again through its descriptor.
    if (fchdir(root_.get()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        return "cannot enter the session's root: " + errno_text();
    }
    return {};
}

int root_entry::run_inside(const std::function<int()>& fn) const {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot make a pipe for run_inside: " + errno_text());
    }
    unique_fd error_read(fds[0]);
    unique_fd error_write(fds[1]);
    // Output still buffered here would be copied by fork and written twice, as the child flushes
    // too.
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw std::runtime_error("cannot fork into the throw-away root: " + errno_text());
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        error_read.reset();
        if (std::string error = enter(); !error.empty()) {
            report_line(error_write.get(), error);
            _exit(255);
        }
        int result = 255;
        try {
            result = fn();
        } catch (const std::exception& failure) {
            report_line(error_write.get(), std::string("run_inside: ") + failure.what());
        } catch (...) {
            report_line(error_write.get(), "run_inside: unknown exception");
        }
        fflush(nullptr);
        // Keeps the low 8 bits: 256 becomes 0 and -1 becomes 255.
        _exit(result & 0xFF);
    }
    // The loop below stops at end of file, which cannot come while the parent holds its own write
    // end.
    error_write.reset();
    std::string error;
    char chunk[512];
    for (;;) {
        const ssize_t got = read(error_read.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        error.append(chunk, static_cast<size_t>(got));
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The text marks a failure, not the status, since 255 can also be fn's own result.
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    if (WIFSIGNALED(status)) {
        // A child killed by SIGKILL, signal 9, gives 137.
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace sandbox
