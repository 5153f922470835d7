#include "sandbox/throwaway_root.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace sandbox {
namespace {

// Where the new root is assembled, inside a scratch tmpfs that hides the host's
// /tmp from this namespace only.
constexpr const char SCRATCH[] = "/tmp";
constexpr const char STAGE[] = "/tmp/root";

std::string failure(const std::string& what) {
    return what + ": " + strerror(errno);
}

bool write_file(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A read-only remount must keep the flags the kernel locked on the original
// mount (nosuid, nodev, noexec), or it is refused inside a user namespace.
std::string bind_read_only(const char* source, const std::string& target) {
    if (mount(source, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return failure("bind " + std::string(source));
    }
    struct statvfs info {};
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    if (statvfs(target.c_str(), &info) == 0) {
        if (info.f_flag & ST_NOSUID)
            flags |= MS_NOSUID;
        if (info.f_flag & ST_NODEV)
            flags |= MS_NODEV;
        if (info.f_flag & ST_NOEXEC)
            flags |= MS_NOEXEC;
    }
    if (mount(nullptr, target.c_str(), nullptr, flags, nullptr) != 0) {
        return failure("remount " + target + " read-only");
    }
    return {};
}

void ensure_dir(const std::string& path) {
    mkdir(path.c_str(), 0755);
}

void ensure_link(const char* target, const std::string& link) {
    struct stat st {};
    if (lstat(link.c_str(), &st) != 0) {
        symlink(target, link.c_str());
    }
}

} // namespace

std::string unshare_namespaces() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWPID;
    if (uid != 0) {
        flags |= CLONE_NEWUSER;
    }
    if (unshare(flags) != 0) {
        if (uid != 0) {
            const std::string why =
                errno == ENOSPC
                    ? "user namespaces are disabled or used up (sysctl user.max_user_namespaces)"
                : errno == EPERM
                    ? "unprivileged user namespaces are not allowed here (sysctl "
                      "kernel.unprivileged_userns_clone, or a container or security policy)"
                    : strerror(errno);
            return "cannot create a user namespace for the throw-away root: " + why +
                   "; run as root or allow user namespaces";
        }
        return failure("cannot create a private mount namespace (needs CAP_SYS_ADMIN)");
    }
    if (uid != 0) {
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return failure("cannot map the user into the user namespace");
        }
    }
    return {};
}

std::string build_root_and_pivot(const root_layout& layout) {
    // Nothing mounted from here on may propagate back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return failure("make mounts private");
    }
    // The user's directory and the channel are taken before /tmp is covered.
    int host_dir_fd = -1;
    if (!layout.host_dir.empty()) {
        host_dir_fd = open(layout.host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (host_dir_fd < 0) {
            return failure("open root directory " + layout.host_dir);
        }
    }
    int channel_fd = -1;
    if (!layout.channel_device.empty()) {
        channel_fd = open(layout.channel_device.c_str(), O_PATH | O_CLOEXEC);
        if (channel_fd < 0) {
            return failure("open channel " + layout.channel_device);
        }
    }
    if (mount("tmpfs", SCRATCH, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
        return failure("mount scratch tmpfs");
    }
    ensure_dir(STAGE);
    if (host_dir_fd >= 0) {
        const std::string source = "/proc/self/fd/" + std::to_string(host_dir_fd);
        if (mount(source.c_str(), STAGE, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return failure("bind root directory " + layout.host_dir);
        }
        close(host_dir_fd);
    } else {
        const std::string options = "size=" + layout.tmpfs_size + ",mode=0755";
        if (mount("tmpfs", STAGE, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return failure("mount root tmpfs");
        }
    }
    const std::string root = STAGE;
    ensure_dir(root + "/usr");
    if (std::string error = bind_read_only("/usr", root + "/usr"); !error.empty()) {
        return error;
    }
    ensure_link("usr/lib", root + "/lib");
    ensure_link("usr/lib64", root + "/lib64");
    ensure_link("usr/bin", root + "/bin");
    ensure_link("usr/sbin", root + "/sbin");
    ensure_dir(root + "/tmp");
    // The parents of the storage roots exist on a board's image; the service
    // creates only the roots themselves.
    for (const char* parent : {"/cache", "/media", "/data"}) {
        ensure_dir(root + parent);
    }
    ensure_dir(root + "/dev");
    ensure_dir(root + "/proc");
    // A fresh /proc of the new PID namespace: /proc/mounts shows this root's
    // own mounts and no process outside it. Read-only, so nothing in /proc/sys
    // can be written from inside.
    if (mount("proc", (root + "/proc").c_str(), "proc",
              MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0) {
        return failure("mount /proc");
    }
    if (channel_fd >= 0) {
        const std::string device = root + "/dev/smd8";
        const int placeholder = open(device.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (placeholder >= 0) {
            close(placeholder);
        }
        const std::string source = "/proc/self/fd/" + std::to_string(channel_fd);
        if (mount(source.c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return failure("bind the channel onto /dev/smd8");
        }
        close(channel_fd);
    }
    // pivot_root with the old root stacked under the new one, then detached:
    // unlike a bare chroot, no path leads back to the host's "/".
    if (chdir(STAGE) != 0) {
        return failure("enter the new root");
    }
    if (syscall(SYS_pivot_root, ".", ".") != 0) {
        return failure("pivot_root");
    }
    if (umount2(".", MNT_DETACH) != 0) {
        return failure("detach the old root");
    }
    if (chdir("/") != 0) {
        return failure("chdir /");
    }
    return {};
}

std::string enter_throwaway_root(const root_layout& layout) {
    if (std::string error = unshare_namespaces(); !error.empty()) {
        return error;
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return failure("fork");
    }
    if (child > 0) {
        // Outside: wait for the inside and leave with its status.
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) {
            _exit(WEXITSTATUS(status));
        }
        _exit(128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::string error = build_root_and_pivot(layout); !error.empty()) {
        fprintf(stderr, "throw-away root: %s\n", error.c_str());
        _exit(1);
    }
    return {};
}

} // namespace sandbox
