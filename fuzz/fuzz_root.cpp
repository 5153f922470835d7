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

#include "fuzz/fuzz_channel.h"
#include "fuzz/seeded_tree.h"
#include "fuzz/system_stand_ins.h"
#include "handles/client_descriptors.h"
#include "handles/handle_table.h"
#include "paths/listing.h"
#include "sandbox/throwaway_root.h"
#include "service/frame.h"
#include "service/channel.h"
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

// ---- Arguments -------------------------------------------------------------

// Flags whose value is a path libFuzzer opens itself.
const char* const PATH_FLAGS[] = {"-exact_artifact_path=", "-dict=", "-merge_control_file=",
                                  "-features_dir=", "-stop_file=", "-mutation_graph_file=",
                                  "-data_flow_trace="};
// Flags under which this process only starts children of the same binary.
const char* const DRIVER_FLAGS[] = {"-jobs=", "-workers=", "-fork=", "-merge=",
                                    "-set_cover_merge=", "-minimize_crash=", "-cleanse_crash=",
                                    "-help="};

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

bool flag_on(const std::string& arg, const char* flag) {
    return starts_with(arg, flag) && atoi(arg.c_str() + strlen(flag)) > 0;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

int open_host_path(const std::string& path, int flags) {
    const int opened = open(path.c_str(), O_PATH | O_CLOEXEC | flags);
    if (opened < 0) {
        setup_failure("cannot open " + path);
    }
    const int fd = move_to_harness_range(opened);
    char real[PATH_MAX];
    const char* shown = realpath(path.c_str(), real) != nullptr ? real : path.c_str();
    fprintf(stderr, "fuzz root: %s is %s\n", fd_path(fd).c_str(), shown);
    return fd;
}

// A path that names an existing file or directory becomes that descriptor's
// /proc link; a path still to be created becomes its directory's link and the
// last component.
std::string host_path_to_inside(const std::string& path) {
    if (access(path.c_str(), F_OK) == 0) {
        return fd_path(open_host_path(path, 0));
    }
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    return fd_path(open_host_path(dir, O_DIRECTORY)) + "/" + last;
}

// -artifact_prefix is a prefix, not a path: "dir/" or "dir/name-".
std::string artifact_prefix_inside(const std::string& prefix) {
    const size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) {
        return fd_path(open_host_path(".", O_DIRECTORY)) + "/" + prefix;
    }
    return fd_path(open_host_path(prefix.substr(0, slash + 1), O_DIRECTORY)) + "/" +
           prefix.substr(slash + 1);
}

std::vector<std::string> rewritten_args;
std::vector<char*> rewritten_argv;

// Files reached through their directory's descriptor, one per directory, so
// a long list of inputs needs few descriptors.
std::string file_inside(const std::string& path) {
    static std::map<std::string, std::string> dirs;
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    auto found = dirs.find(dir);
    if (found == dirs.end()) {
        found = dirs.emplace(dir, fd_path(open_host_path(dir, O_DIRECTORY))).first;
    }
    return found->second + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// -seed_inputs: a comma-separated list of files, or "@" and a file holding
// such a list (how -fork hands a job its inputs). Inside, always a list.
std::string seed_inputs_inside(const std::string& value) {
    std::string list = value;
    if (!value.empty() && value[0] == '@') {
        FILE* file = fopen(value.c_str() + 1, "r");
        if (file == nullptr) {
            setup_failure("read the seed input list " + value.substr(1));
        }
        list.clear();
        char chunk[4096];
        for (size_t got; (got = fread(chunk, 1, sizeof chunk, file)) > 0;) {
            list.append(chunk, got);
        }
        fclose(file);
    }
    std::string translated;
    for (size_t from = 0; from < list.size();) {
        const size_t end = std::min(list.find_first_of(",\n", from), list.size());
        if (end > from) {
            translated += (translated.empty() ? "" : ",") + file_inside(list.substr(from, end - from));
        }
        from = end + 1;
    }
    return translated;
}

// A merge's control file lists its inputs by host path, and only the child
// that runs them reads those names. Each directory named there is reached
// inside through a symbolic link at the same path (links are never followed
// by the service's remove).
std::vector<std::pair<std::string, int>> listed_directories;

void open_listed_directories(const std::string& control_file) {
    FILE* control = fopen(control_file.c_str(), "r");
    if (control == nullptr) {
        setup_failure("read the merge control file " + control_file);
    }
    size_t files = 0;
    size_t in_first = 0;
    if (fscanf(control, "%zu %zu ", &files, &in_first) != 2) {
        setup_failure("parse the merge control file " + control_file);
    }
    std::set<std::string> dirs;
    char line[PATH_MAX + 2];
    for (size_t i = 0; i < files && fgets(line, sizeof line, control) != nullptr; ++i) {
        std::string path(line);
        path.erase(path.find_last_not_of('\n') + 1);
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || path[0] != '/') {
            fprintf(stderr, "fuzz root: merge input %s is not an absolute path\n", path.c_str());
            exit(1);
        }
        dirs.insert(path.substr(0, slash));
    }
    fclose(control);
    for (const std::string& dir : dirs) {
        listed_directories.emplace_back(dir, open_host_path(dir, O_DIRECTORY));
    }
}

// Returns true when the positional arguments name files: libFuzzer then only
// runs those inputs, the way a reproducer is replayed.
bool rewrite_arguments(int* argc, char*** argv) {
    bool has_prefix = false;
    bool runs_files = false;
    rewritten_args.emplace_back((*argv)[0]);
    for (int i = 1; i < *argc; ++i) {
        std::string arg = (*argv)[i];
        if (arg.empty() || arg[0] != '-') {
            struct stat st {};
            if (stat(arg.c_str(), &st) != 0) {
                setup_failure("input or corpus " + arg);
            }
            runs_files = runs_files || !S_ISDIR(st.st_mode);
            arg = fd_path(open_host_path(arg, 0));
        } else if (starts_with(arg, "-artifact_prefix=")) {
            has_prefix = true;
            arg = "-artifact_prefix=" + artifact_prefix_inside(arg.substr(strlen("-artifact_prefix=")));
        } else if (starts_with(arg, "-merge_control_file=")) {
            const std::string control_file = arg.substr(strlen("-merge_control_file="));
            if (access(control_file.c_str(), F_OK) == 0) {
                open_listed_directories(control_file);
            }
            arg = "-merge_control_file=" + host_path_to_inside(control_file);
        } else if (starts_with(arg, "-seed_inputs=")) {
            arg = "-seed_inputs=" + seed_inputs_inside(arg.substr(strlen("-seed_inputs=")));
        } else {
            for (const char* flag : PATH_FLAGS) {
                if (starts_with(arg, flag)) {
                    arg = flag + host_path_to_inside(arg.substr(strlen(flag)));
                }
            }
        }
        rewritten_args.push_back(arg);
    }
    // libFuzzer's default is the working directory, which inside is the
    // service's: keep crash reproducers where the fuzzer was started.
    if (!has_prefix) {
        rewritten_args.push_back("-artifact_prefix=" + artifact_prefix_inside("./"));
    }
    for (std::string& arg : rewritten_args) {
        rewritten_argv.push_back(arg.data());
    }
    rewritten_argv.push_back(nullptr);
    *argc = static_cast<int>(rewritten_args.size());
    *argv = rewritten_argv.data();
    return runs_files;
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
    for (const auto& [dir, fd] : listed_directories) {
        link_host_directory(dir, fd_path(fd));
    }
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
    // Standard input, output and error always exist, so the client's first
    // descriptor is 3.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) {
            setup_failure("open /dev/null as descriptor " + std::to_string(fd));
        }
    }
    // Descriptors inherited from whoever started the fuzzer stay open, but out
    // of the client's range.
    for (const int fd : open_descriptors()) {
        if (fd > STDERR_FILENO && fd < HARNESS_DESCRIPTOR_BASE) {
            move_to_harness_range(fd);
        }
    }
    const bool replaying = rewrite_arguments(argc, argv);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd < 0) {
        setup_failure("open /dev/null");
    }
    char executable[PATH_MAX] = {};
    if (readlink("/proc/self/exe", executable, sizeof executable - 1) <= 0) {
        setup_failure("find the executable");
    }
    const int executable_clone = replaying ? clone_executable(executable) : -1;
    if (const std::string error = sandbox::enter_throwaway_root(); !error.empty()) {
        fprintf(stderr, "fuzz root: %s\n", error.c_str());
        exit(1);
    }
    build_tree(replaying, executable_clone, executable);
    if (executable_clone >= 0) {
        close(executable_clone);
    }
    // While fuzzing the service's log goes nowhere; a replay shows it.
    if (!replaying) {
        fflush(stdout);
        dup2(null_fd, STDOUT_FILENO);
    }
    close(null_fd);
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
        if ((probes[fd].revents & POLLNVAL) != 0 || (*engine_descriptors)[static_cast<size_t>(fd)]) {
            continue;
        }
        if (is_client_descriptor(fd)) {
            close(fd);
            continue;
        }
        char target[256] = "?";
        const ssize_t got = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target,
                                     sizeof target - 1);
        target[got > 0 ? got : 1] = '\0';
        fail("the service left descriptor %d open (%s)", fd, target);
    }
    reset_service_state();
}

} // namespace fuzz
