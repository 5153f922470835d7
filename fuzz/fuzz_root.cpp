// SPDX-License-Identifier: MIT
#include "fuzz/fuzz_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/outside_role.h"
#include "fuzz/seeded_tree.h"
#include "fuzz/staged_arguments.h"
#include "fuzz/system_stand_ins.h"
#include "handles/client_descriptors.h"
#include "handles/handle_table.h"
#include "paths/listing.h"
#include "sandbox/throwaway_root.h"
#include "service/frame.h"
#include "service/main_loop.h"
#include "service/service_state.h"

namespace fuzz {
namespace {

bool inside = false;
const std::vector<bool>* engine_descriptors = nullptr;

[[noreturn]] void setup_failure(const std::string& what) {
    fprintf(stderr, "fuzz root: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

void write_empty_file(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0444);
    if (fd < 0) {
        setup_failure("create " + path);
    }
    close(fd);
}

// Flags under which this process only starts children of the same binary.
const char* const DRIVER_FLAGS[] = {
    "-jobs=",           "-workers=",       "-fork=", "-merge=", "-set_cover_merge=",
    "-minimize_crash=", "-cleanse_crash=", "-help="};

bool flag_on(const std::string& arg, const char* flag) {
    return arg.compare(0, strlen(flag), flag) == 0 && atoi(arg.c_str() + strlen(flag)) > 0;
}

// ---- The root --------------------------------------------------------------

void bind_empty_over(const char* empty, const std::string& target) {
    if (mount(empty, target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        setup_failure("mask " + target);
    }
}

bool all_digits(const char* name) {
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

// /proc as the service and the sanitizers need it: the mount table, and the
// processes' own directories. Reading /proc/kmsg blocks and takes the host's
// kernel messages away; the other directories (sys, irq, bus, ...) only make
// a remove or a walk of "/" thousands of entries longer.
void mask_proc() {
    write_empty_file("/.masked");
    mkdir("/.masked-dir", 0555);
    bind_empty_over("/.masked", "/proc/kmsg");
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        setup_failure("list /proc");
    }
    std::vector<std::string> masked;
    while (const dirent* entry = readdir(proc)) {
        if (entry->d_type == DT_DIR && entry->d_name[0] != '.' && !all_digits(entry->d_name)) {
            masked.push_back(std::string("/proc/") + entry->d_name);
        }
    }
    closedir(proc);
    // In the process's own directory the network tables are the bulk.
    masked.push_back("/proc/self/net");
    masked.push_back("/proc/self/task/" + std::to_string(getpid()) + "/net");
    for (const std::string& dir : masked) {
        bind_empty_over("/.masked-dir", dir);
    }
}

// The sanitizer's symbolizer reads the executable by the path the process
// maps it from: a replay attaches a read-only clone of it there. The clone is
// taken on the host, as a detached mount, since nothing outside the root can
// be bound from inside.
int clone_executable(const char* path) {
    const int clone = open_tree(AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
    if (clone < 0) {
        setup_failure(std::string("clone a mount of ") + path);
    }
    return clone;
}

void attach_executable(int clone, const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
    write_empty_file(path);
    if (move_mount(clone, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
        mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        setup_failure("attach the executable at " + path);
    }
}

void build_tree(bool replaying, int executable_clone, const std::string& executable) {
    if (replaying) {
        attach_executable(executable_clone, executable);
    }
    mask_proc();
    create_seeded_tree();
    if (mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        setup_failure("make the root read-only");
    }
    // Every library is mapped by now. Without /usr a remove of "/" stays a
    // walk of the seeded tree instead of the whole distribution; replaying a
    // reproducer keeps it so the sanitizer's report is symbolized.
    if (!replaying && umount2("/usr", MNT_DETACH) != 0) {
        setup_failure("detach /usr");
    }
}

// The staged descriptors go to HARNESS_DESCRIPTOR_BASE and up, in order
// (each was made as the lowest free number from there, so none is moved onto
// one still to move); every other descriptor but the standard three closes.
void keep_only(const std::vector<int>& kept) {
    for (size_t i = 0; i < kept.size(); ++i) {
        const int target = HARNESS_DESCRIPTOR_BASE + static_cast<int>(i);
        if (kept[i] < target || (kept[i] != target && dup3(kept[i], target, O_CLOEXEC) < 0)) {
            setup_failure("place the staging area's descriptor " + std::to_string(kept[i]));
        }
    }
    if (close_range(STDERR_FILENO + 1, HARNESS_DESCRIPTOR_BASE - 1, 0) != 0 ||
        close_range(HARNESS_DESCRIPTOR_BASE + static_cast<unsigned>(kept.size()), ~0U, 0) != 0) {
        setup_failure("close the outside's descriptors");
    }
}

// Libraries and the executable were mapped from the host's files before the
// root was entered; their /proc/self/map_files links would open those files.
// In the root's own user namespace the kernel refuses (they take
// CAP_SYS_ADMIN over the host's): checked before any input runs.
void require_sealed_map_files() {
    DIR* maps = opendir("/proc/self/map_files");
    if (maps == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(maps)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const std::string link = std::string("/proc/self/map_files/") + entry->d_name;
        const int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fprintf(stderr, "fuzz root: %s opens a host file from inside the root\n", link.c_str());
            exit(1);
        }
    }
    closedir(maps);
}

std::set<int> open_descriptors() {
    std::set<int> found;
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        fail("cannot list /proc/self/fd: %s", strerror(errno));
    }
    alignas(8) char buffer[4096];
    long got;
    while ((got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            if (entry->d_name[0] != '.') {
                const int fd = atoi(entry->d_name);
                if (fd != dir) {
                    found.insert(fd);
                }
            }
            at += entry->d_reclen;
        }
    }
    close(dir);
    return found;
}

} // namespace

int move_to_harness_range(int fd) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, HARNESS_DESCRIPTOR_BASE);
    if (moved < 0) {
        setup_failure("move descriptor " + std::to_string(fd));
    }
    close(fd);
    return moved;
}

void enter_fuzz_root(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i) {
        for (const char* flag : DRIVER_FLAGS) {
            if (flag_on((*argv)[i], flag)) {
                return; // children enter roots of their own; this process runs no input
            }
        }
    }
    // Standard input, output and error always exist, so no pipe below takes
    // their numbers.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            setup_failure("open /dev/null as descriptor " + std::to_string(fd));
        }
    }
    if (const std::string error = sandbox::unshare_namespaces(true); !error.empty()) {
        fprintf(stderr, "fuzz root: %s\n", error.c_str());
        exit(1);
    }
    static staging staged = stage_arguments(argc, argv);
    if (staged.replaying) {
        char executable[PATH_MAX] = {};
        if (readlink("/proc/self/exe", executable, sizeof executable - 1) <= 0) {
            setup_failure("find the executable");
        }
        staged.executable = executable;
        staged.executable_index = static_cast<int>(staged.kept.size());
        staged.kept.push_back(move_to_harness_range(clone_executable(executable)));
    }
    int input[2];
    int output[2];
    int errors[2];
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
        pipe2(errors, O_CLOEXEC) != 0) {
        setup_failure("make the inside's standard streams");
    }
    const std::string error = sandbox::fork_into_root({}, [&](pid_t inside_pid) {
        close(input[0]);
        close(input[1]);
        close(output[1]);
        close(errors[1]);
        return run_outside(inside_pid, staged, output[0], errors[0], staged.replaying);
    });
    if (!error.empty()) {
        fprintf(stderr, "fuzz root: %s\n", error.c_str());
        exit(1);
    }
    // Inside: standard input at its end, output and error to the outside,
    // the staging area, and nothing else.
    if (dup2(input[0], STDIN_FILENO) < 0 || dup2(output[1], STDOUT_FILENO) < 0 ||
        dup2(errors[1], STDERR_FILENO) < 0) {
        setup_failure("take the standard streams");
    }
    keep_only(staged.kept);
    const int executable_clone =
        staged.executable_index < 0 ? -1 : HARNESS_DESCRIPTOR_BASE + staged.executable_index;
    build_tree(staged.replaying, executable_clone, staged.executable);
    if (executable_clone >= 0) {
        close(executable_clone);
    }
    require_sealed_map_files();
    open_channel();
    prepare_service();
    for (const int fd : open_descriptors()) {
        if (fd > STDERR_FILENO && fd < HARNESS_DESCRIPTOR_BASE) {
            fprintf(stderr, "fuzz root: descriptor %d is open below the harness's range\n", fd);
            exit(1);
        }
    }
    inside = true;
}

void require_inside_root() {
    if (!inside) {
        fprintf(stderr, "fuzz root: an input would run outside the throw-away root\n");
        abort();
    }
}

void begin_input() {
    // A merge keeps its control file open while it runs inputs: whatever the
    // engine opened before the first input is its own, not the service's.
    static const std::vector<bool> engine = [] {
        std::vector<bool> open(HARNESS_DESCRIPTOR_BASE, false);
        for (const int fd : open_descriptors()) {
            if (fd < HARNESS_DESCRIPTOR_BASE) {
                open[static_cast<size_t>(fd)] = true;
            }
        }
        return open;
    }();
    engine_descriptors = &engine;
    reset_virtual_clock();
    reset_service_state();
    restore_seeded_tree();
    if (chdir("/cache/ufs/") != 0) {
        fail("chdir /cache/ufs: %s", strerror(errno));
    }
}

void end_input() {
    finish_listing_walk();
    fflush(stdout);
    // Whatever the service opens takes the lowest free number, below the
    // harness's range: one poll() tells which of them are open. The client's
    // are closed; any other is one the service left behind.
    static pollfd probes[HARNESS_DESCRIPTOR_BASE];
    for (int fd = 0; fd < HARNESS_DESCRIPTOR_BASE; ++fd) {
        probes[fd] = pollfd{fd, 0, 0};
    }
    poll(probes, HARNESS_DESCRIPTOR_BASE, 0);
    for (int fd = STDERR_FILENO + 1; fd < HARNESS_DESCRIPTOR_BASE; ++fd) {
        if ((probes[fd].revents & POLLNVAL) != 0 ||
            (*engine_descriptors)[static_cast<size_t>(fd)]) {
            continue;
        }
        if (is_client_descriptor(fd)) {
            close(fd);
            continue;
        }
        char target[256] = "?";
        const ssize_t got =
            readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        target[got > 0 ? got : 1] = '\0';
        fail("the service left descriptor %d open (%s)", fd, target);
    }
    reset_service_state();
}

} // namespace fuzz
