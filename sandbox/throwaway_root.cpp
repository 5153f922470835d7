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

// Only a process of the parent namespace can write a map of more than its own
// id: a helper forked before the unshare writes root's identity map.
std::string map_every_id_to_itself(pid_t helper, int go) {
    const bool told = write(go, "u", 1) == 1;
    close(go);
    const int status = wait_for_inside(helper);
    if (!told || status != 0) {
        return "cannot map every user into the user namespace";
    }
    return {};
}

pid_t start_identity_mapper(int* go) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t target = getpid();
    const pid_t helper = fork();
    if (helper != 0) {
        close(fds[0]);
        *go = fds[1];
        return helper;
    }
    close(fds[1]);
    char byte = 0;
    const std::string proc = "/proc/" + std::to_string(target);
    const bool ok = read(fds[0], &byte, 1) == 1 &&
                    write_file((proc + "/uid_map").c_str(), "0 0 4294967295") &&
                    write_file((proc + "/gid_map").c_str(), "0 0 4294967295");
    _exit(ok ? 0 : 1);
}

} // namespace

std::string unshare_namespaces(bool own_user_namespace) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int flags = CLONE_NEWNS | CLONE_NEWPID;
    const bool root_in_own_namespace = uid == 0 && own_user_namespace;
    if (uid != 0 || root_in_own_namespace) {
        flags |= CLONE_NEWUSER;
    }
    int go = -1;
    const pid_t mapper = root_in_own_namespace ? start_identity_mapper(&go) : 0;
    if (mapper < 0) {
        return failure("start the user namespace's mapper");
    }
    if (unshare(flags) != 0) {
        if (go >= 0) {
            close(go);
            wait_for_inside(mapper);
        }
        if (flags & CLONE_NEWUSER) {
            const std::string why =
                errno == ENOSPC
                    ? "user namespaces are disabled or used up (sysctl user.max_user_namespaces)"
                : errno == EPERM
                    ? "unprivileged user namespaces are not allowed here (sysctl "
                      "kernel.unprivileged_userns_clone, or a container or security policy)"
                    : strerror(errno);
            return "cannot create a user namespace for the throw-away root: " + why +
                   (uid != 0 ? "; run as root or allow user namespaces" : "");
        }
        return failure("cannot create a private mount namespace (needs CAP_SYS_ADMIN)");
    }
    if (root_in_own_namespace) {
        return map_every_id_to_itself(mapper, go);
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

int wait_for_inside(pid_t inside) {
    int status = 0;
    while (waitpid(inside, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

std::string fork_into_root(const root_layout& layout, const outside_role& outside) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        return failure("fork");
    }
    if (child > 0) {
        _exit(outside(child));
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::string error = build_root_and_pivot(layout); !error.empty()) {
        fprintf(stderr, "throw-away root: %s\n", error.c_str());
        _exit(1);
    }
    return {};
}

std::string enter_throwaway_root(const root_layout& layout) {
    if (std::string error = unshare_namespaces(); !error.empty()) {
        return error;
    }
    return fork_into_root(layout, wait_for_inside);
}

} // namespace sandbox
