// SPDX-License-Identifier: MIT
#include "sandbox/throwaway_root.h"

#include <fcntl.h>
#include <grp.h>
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
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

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

// Remounts one bind read-only. The remount must keep the flags the kernel
// locked on the original mount (nosuid, nodev, noexec), or it is refused
// inside a user namespace.
bool remount_read_only(const std::string& target) {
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
    return mount(nullptr, target.c_str(), nullptr, flags, nullptr) == 0;
}

// The mount points at or below `top` in this namespace, parents first.
std::vector<std::string> mounts_below(const std::string& top) {
    std::vector<std::string> found;
    FILE* table = fopen("/proc/self/mountinfo", "re");
    if (table == nullptr) {
        return found;
    }
    char line[4096];
    while (fgets(line, sizeof line, table) != nullptr) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT ...": octal escapes in paths.
        char point[PATH_MAX];
        if (sscanf(line, "%*s %*s %*s %*s %4095s", point) != 1) {
            continue;
        }
        std::string path;
        for (const char* at = point; *at != '\0'; ++at) {
            if (at[0] == '\\' && at[1] >= '0' && at[1] <= '3' && at[2] != '\0' && at[3] != '\0') {
                path += static_cast<char>((at[1] - '0') * 64 + (at[2] - '0') * 8 + (at[3] - '0'));
                at += 3;
            } else {
                path += *at;
            }
        }
        if (path == top || path.compare(0, top.size() + 1, top + "/") == 0) {
            found.push_back(path);
        }
    }
    fclose(table);
    return found;
}

// Binds source onto the directory open at target_fd (shown as `target`)
// with every mount below it, all read-only: a separate /usr/local, or any
// other mount under /usr, must not stay writable inside. The tree is cloned,
// made read-only while detached and only then attached, all by descriptor.
std::string bind_read_only(const char* source, int target_fd, const std::string& target) {
    const int tree =
        open_tree(AT_FDCWD, source, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
    if (tree >= 0) {
        mount_attr read_only{};
        read_only.attr_set = MOUNT_ATTR_RDONLY;
        const bool done = mount_setattr(tree, "", AT_EMPTY_PATH | AT_RECURSIVE, &read_only,
                                        sizeof read_only) == 0 &&
                          move_mount(tree, "", target_fd, "",
                                     MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) == 0;
        const int saved = errno;
        close(tree);
        if (done) {
            return {};
        }
        errno = saved;
        if (errno != ENOSYS) {
            return failure("bind " + std::string(source) + " read-only at " + target);
        }
    } else if (errno != ENOSYS) {
        return failure("clone the mounts of " + std::string(source));
    }
    // Kernels before 5.12: bind the tree, then remount each of its mounts,
    // and check that every one of them took it.
    if (mount(source, target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return failure("bind " + std::string(source));
    }
    const std::vector<std::string> tree_mounts = mounts_below(target);
    if (tree_mounts.empty()) {
        errno = ENOENT;
        return failure("find the mounts under " + target);
    }
    for (const std::string& mount_point : tree_mounts) {
        struct statvfs info {};
        if (!remount_read_only(mount_point) || statvfs(mount_point.c_str(), &info) != 0 ||
            (info.f_flag & ST_RDONLY) == 0) {
            return failure("remount " + mount_point + " read-only");
        }
    }
    return {};
}

// Makes directory `name` in the root when it is missing, and opens it
// without following a link: a user's --root DIR may hold a symbolic link
// there that leads out of it, and nothing may be mounted or made through
// one. -1 when `name` is not a directory.
int scaffold_dir(int root_fd, const char* name) {
    mkdirat(root_fd, name, 0755);
    return openat(root_fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string fd_path(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// Binds the regular file `name` of the root onto itself, read-only: a mount
// point cannot be written, removed or renamed over from inside, and without
// CAP_SYS_ADMIN the mount cannot be undone there.
std::string seal_file(int root_fd, const std::string& name) {
    const int fd = openat(root_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) {
            close(fd);
            errno = EINVAL;
        }
        return failure("the root's " + name + " cannot be sealed (is it a regular file?)");
    }
    const int tree = open_tree(fd, "", OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_EMPTY_PATH);
    std::string error;
    if (tree >= 0) {
        mount_attr read_only{};
        read_only.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(tree, "", AT_EMPTY_PATH, &read_only, sizeof read_only) != 0 ||
            move_mount(tree, "", fd, "", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_T_EMPTY_PATH) != 0) {
            error = failure("seal the root's " + name);
        }
        close(tree);
    } else if (errno != ENOSYS) {
        error = failure("clone the root's " + name);
    } else {
        // Kernels before 5.12: bind by name, then remount the bind read-only.
        const std::string path = std::string(STAGE) + "/" + name;
        if (mount(fd_path(fd).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            !remount_read_only(path)) {
            error = failure("seal the root's " + name);
        }
    }
    close(fd);
    return error;
}

// Sets nosuid and nodev on the mount at `target` and every mount below it
// (a --root DIR that holds mounts of its own), keeping what else each has.
std::string forbid_set_id_and_devices(const char* target) {
    mount_attr attributes{};
    attributes.attr_set = MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
    if (mount_setattr(AT_FDCWD, target, AT_RECURSIVE, &attributes, sizeof attributes) == 0) {
        return {};
    }
    if (errno != ENOSYS) {
        return failure("make the root nosuid and nodev");
    }
    // Kernels before 5.12: a remount of the top alone, which must repeat the
    // flags the kernel locked on the host's mount.
    struct statvfs info {};
    unsigned long flags = MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV;
    if (statvfs(target, &info) == 0) {
        const std::pair<unsigned long, unsigned long> kept[] = {{ST_RDONLY, MS_RDONLY},
                                                                {ST_NOEXEC, MS_NOEXEC},
                                                                {ST_NOATIME, MS_NOATIME},
                                                                {ST_NODIRATIME, MS_NODIRATIME},
                                                                {ST_RELATIME, MS_RELATIME}};
        for (const auto& [shown, flag] : kept) {
            if ((info.f_flag & shown) != 0) {
                flags |= flag;
            }
        }
    }
    if (mount(nullptr, target, nullptr, flags, nullptr) != 0) {
        return failure("make the root nosuid and nodev");
    }
    return {};
}

// Covers what /proc would tell of the host with empty, read-only stand-ins:
// the keys the operator's credentials can view (/proc/keys lists their names
// for any user id mapped into the namespace), and this process's mount table
// in full (mountinfo's root column names the host path of a bound --root
// DIR; /proc/mounts, which the daemon reads, does not), also as its first
// thread's; with whole_task_directory, every thread's (an emulator's own
// threads). The caller is the first process of the new PID namespace, so its
// pid here is the daemon's.
std::string mask_host_facts(const std::string& proc, bool whole_task_directory) {
    const std::string empty_file = std::string(SCRATCH) + "/empty";
    const std::string empty_dir = std::string(SCRATCH) + "/empty-dir";
    const int made = open(empty_file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0444);
    if (made < 0 || close(made) != 0 || (mkdir(empty_dir.c_str(), 0555) != 0 && errno != EEXIST)) {
        return failure("make the stand-ins for /proc");
    }
    const std::string self = proc + "/" + std::to_string(getpid());
    const std::pair<std::string, const std::string*> masks[] = {
        {proc + "/keys", &empty_file},
        {proc + "/key-users", &empty_file},
        {self + "/mountinfo", &empty_file},
        {self + "/task/" + std::to_string(getpid()) + "/mountinfo", &empty_file},
        {self + "/task", whole_task_directory ? &empty_dir : nullptr}};
    for (const auto& [target, stand_in] : masks) {
        if (stand_in == nullptr) {
            continue;
        }
        struct stat st {};
        if (stat(target.c_str(), &st) != 0 && errno == ENOENT &&
            target.find("/key") != target.npos) {
            continue; // a kernel without keys has no key files to cover
        }
        if (mount(stand_in->c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            !remount_read_only(target)) {
            return failure("cover " + target.substr(proc.size()) + " in the root's /proc");
        }
    }
    return {};
}

void ensure_link(int root_fd, const char* target, const char* link) {
    struct stat st {};
    if (fstatat(root_fd, link, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        symlinkat(target, root_fd, link);
    }
}

// Only a process of the parent namespace can write a map of more than its own
// id: a helper forked before the unshare writes root's maps.
std::string map_ids(pid_t helper, int go) {
    const bool told = write(go, "u", 1) == 1;
    close(go);
    const int status = wait_for_inside(helper);
    if (!told || status != 0) {
        return "cannot map every user into the user namespace";
    }
    return {};
}

constexpr const char ONLY_ROOT_MAP[] = "0 0 1";

// True in a user namespace that maps every user id (the machine's own).
bool holds_every_id() {
    FILE* map = fopen("/proc/self/uid_map", "re");
    if (map == nullptr) {
        return true; // cannot be told: assume the machine's
    }
    unsigned long long inside = 0, outside = 0, count = 0;
    const bool every = fscanf(map, "%llu %llu %llu", &inside, &outside, &count) == 3 &&
                       inside == 0 && outside == 0 && count == 4294967295ULL;
    fclose(map);
    return every;
}

pid_t start_id_mapper(int* go, const std::string& uid_map, const std::string& gid_map) {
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
    if (read(fds[0], &byte, 1) != 1) {
        _exit(1);
    }
    // Inside another throw-away root /proc is read-only: the helper mounts
    // a writable one of its own, in a mount namespace of its own.
    const std::string uid_file = proc + "/uid_map";
    const std::string gid_file = proc + "/gid_map";
    bool uid_done = write_file(uid_file.c_str(), uid_map);
    if (!uid_done && errno == EROFS &&
        (unshare(CLONE_NEWNS) != 0 ||
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)) {
        _exit(1);
    }
    // Root of a user namespace that holds only some ids (a rootless
    // container, "unshare -U -r") cannot map the others: root alone is.
    // Never where every id is there to map: that would leave the host's
    // root as root inside.
    const bool few_ids = !holds_every_id();
    uid_done = uid_done || write_file(uid_file.c_str(), uid_map) ||
               (few_ids && write_file(uid_file.c_str(), ONLY_ROOT_MAP));
    const bool gid_done = write_file(gid_file.c_str(), gid_map) ||
                          (few_ids && write_file(gid_file.c_str(), ONLY_ROOT_MAP));
    _exit(uid_done && gid_done ? 0 : 1);
}

constexpr const char IDENTITY_MAP[] = "0 0 4294967295";
constexpr unsigned long long ID_COUNT = 4294967295ULL; // ids 0 to 2^32 - 2

// Every id to itself, except that 0 and `owner` trade places.
std::string swapped_map(unsigned long long owner) {
    std::string map = "0 " + std::to_string(owner) + " 1\n" + std::to_string(owner) + " 0 1\n";
    if (owner > 1) {
        map += "1 1 " + std::to_string(owner - 1) + "\n";
    }
    if (owner + 1 < ID_COUNT) {
        map += std::to_string(owner + 1) + " " + std::to_string(owner + 1) + " " +
               std::to_string(ID_COUNT - owner - 1) + "\n";
    }
    return map;
}

unsigned long long id_from_environment(const char* name) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value < ID_COUNT ? value : 0;
}

// The kernel refuses a new user namespace to a process whose "/" is not its
// mount namespace's (a plain chroot), whoever runs it: seen from here as a
// "/" other than the first process's.
bool inside_chroot() {
    struct stat own {};
    struct stat first {};
    return stat("/", &own) == 0 && stat("/proc/1/root", &first) == 0 &&
           (own.st_dev != first.st_dev || own.st_ino != first.st_ino);
}

std::string user_namespace_refusal(uid_t uid) {
    if (errno == EPERM && inside_chroot()) {
        return "cannot create a user namespace for the throw-away root: this runs inside a "
               "chroot, where the kernel allows none; run it outside the chroot (or in a "
               "container with a mount namespace of its own)";
    }
    const std::string why =
        errno == ENOSPC
            ? "user namespaces are disabled or used up (sysctl user.max_user_namespaces)"
        : errno == EPERM ? "unprivileged user namespaces are not allowed here (sysctl "
                           "kernel.unprivileged_userns_clone, or a container or security policy)"
                         : strerror(errno);
    return "cannot create a user namespace for the throw-away root: " + why +
           (uid != 0 ? "; run as root or allow user namespaces" : "");
}

// Unshares `flags` (with CLONE_NEWUSER); for root the maps are written by a
// helper, otherwise the caller is mapped to root inside.
std::string unshare_with_user_namespace(int flags, const std::string& root_uid_map,
                                        const std::string& root_gid_map) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    int go = -1;
    const pid_t mapper = uid == 0 ? start_id_mapper(&go, root_uid_map, root_gid_map) : 0;
    if (mapper < 0) {
        return failure("start the user namespace's mapper");
    }
    if (unshare(flags | CLONE_NEWUSER) != 0) {
        const int saved = errno;
        if (go >= 0) {
            close(go);
            wait_for_inside(mapper);
        }
        errno = saved;
        return user_namespace_refusal(uid);
    }
    if (uid == 0) {
        return map_ids(mapper, go);
    }
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return failure("cannot map the user into the user namespace");
    }
    return {};
}

} // namespace

std::string unshare_namespaces(bool own_user_namespace) {
    const int flags = CLONE_NEWNS | CLONE_NEWPID;
    if (geteuid() != 0 || own_user_namespace) {
        return unshare_with_user_namespace(flags, IDENTITY_MAP, IDENTITY_MAP);
    }
    if (unshare(flags) != 0) {
        return failure("cannot create a private mount namespace (needs CAP_SYS_ADMIN)");
    }
    return {};
}

host_ids owner_ids() {
    const unsigned long long uid = id_from_environment("SUDO_UID");
    const unsigned long long gid = id_from_environment("SUDO_GID");
    constexpr unsigned long long NOBODY = 65534;
    return {static_cast<uid_t>(uid != 0 ? uid : NOBODY),
            static_cast<gid_t>(uid != 0 && gid != 0 ? gid : NOBODY)};
}

std::string unshare_confined_namespaces() {
    const int flags =
        CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP;
    const bool as_root = geteuid() == 0;
    const host_ids owner = owner_ids();
    if (std::string error =
            unshare_with_user_namespace(flags, swapped_map(owner.uid), swapped_map(owner.gid));
        !error.empty()) {
        return error;
    }
    // The host's root is the owner's id inside: become root there. (A user
    // namespace inside one that denies setgroups denies it too.)
    if (as_root && ((setgroups(0, nullptr) != 0 && errno != EPERM) || setresgid(0, 0, 0) != 0 ||
                    setresuid(0, 0, 0) != 0)) {
        return failure("cannot become root in the user namespace");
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
    mkdir(STAGE, 0755);
    if (host_dir_fd >= 0) {
        const std::string source = "/proc/self/fd/" + std::to_string(host_dir_fd);
        if (mount(source.c_str(), STAGE, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return failure("bind root directory " + layout.host_dir);
        }
        close(host_dir_fd);
        // DIR is on the host's disk: no set-id program and no device node
        // found there counts inside.
        if (std::string error = forbid_set_id_and_devices(STAGE); !error.empty()) {
            return error;
        }
    } else {
        const std::string options = "size=" + layout.tmpfs_size + ",mode=0755";
        if (mount("tmpfs", STAGE, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return failure("mount root tmpfs");
        }
    }
    const int root_fd = open(STAGE, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root_fd < 0) {
        return failure("open the new root");
    }
    if (!layout.sealed_file.empty()) {
        if (std::string error = seal_file(root_fd, layout.sealed_file); !error.empty()) {
            return error;
        }
    }
    auto directory = [root_fd](const char* name, int& fd) -> std::string {
        fd = scaffold_dir(root_fd, name);
        if (fd < 0) {
            return failure(std::string("the root's /") + name +
                           " cannot be made a directory (is it a symbolic link?)");
        }
        return {};
    };
    int usr_fd = -1, dev_fd = -1, proc_fd = -1, tmp_fd = -1;
    if (std::string error = directory("usr", usr_fd); !error.empty()) {
        return error;
    }
    if (std::string error = bind_read_only("/usr", usr_fd, std::string(STAGE) + "/usr");
        !error.empty()) {
        return error;
    }
    ensure_link(root_fd, "usr/lib", "lib");
    ensure_link(root_fd, "usr/lib64", "lib64");
    ensure_link(root_fd, "usr/bin", "bin");
    ensure_link(root_fd, "usr/sbin", "sbin");
    if (std::string error = directory("tmp", tmp_fd); !error.empty()) {
        return error;
    }
    // The parents of the storage roots exist on a board's image; the service
    // creates only the roots themselves.
    for (const char* parent : {"cache", "media", "data"}) {
        int parent_fd = -1;
        if (std::string error = directory(parent, parent_fd); !error.empty()) {
            return error;
        }
        close(parent_fd);
    }
    if (std::string error = directory("dev", dev_fd); !error.empty()) {
        return error;
    }
    if (std::string error = directory("proc", proc_fd); !error.empty()) {
        return error;
    }
    // A fresh /proc of the new PID namespace: /proc/mounts shows this root's
    // own mounts and no process outside it. Read-only, so nothing in /proc/sys
    // can be written from inside.
    if (mount("proc", fd_path(proc_fd).c_str(), "proc",
              MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0) {
        return failure("mount /proc");
    }
    // By name: the mount just made lies over the directory proc_fd holds.
    if (layout.cover_host_facts) {
        if (std::string error = mask_host_facts(std::string(STAGE) + "/proc", layout.cover_threads);
            !error.empty()) {
            return error;
        }
    }
    if (channel_fd >= 0) {
        const int placeholder =
            openat(dev_fd, "smd8", O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (placeholder < 0) {
            return failure("make the root's /dev/smd8 (is it a symbolic link?)");
        }
        const std::string device = fd_path(placeholder);
        const std::string source = fd_path(channel_fd);
        if (mount(source.c_str(), device.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return failure("bind the channel onto /dev/smd8");
        }
        close(placeholder);
        close(channel_fd);
    }
    for (const int fd : {usr_fd, dev_fd, proc_fd, tmp_fd, root_fd}) {
        close(fd);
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
