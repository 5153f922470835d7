#include "fuzz/fuzz_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_channel.h"
#include "handles/client_descriptors.h"
#include "handles/handle_table.h"
#include "sandbox/throwaway_root.h"
#include "service/frame.h"
#include "service/main_loop.h"

namespace fuzz {
namespace {

// The writable parts of the tree, each a small tmpfs of its own so a restore
// is an unmount and a fresh mount. Everything else in the root is read-only.
struct tree_mount {
    const char* path;
    const char* options;
    void (*seed)();
};

void write_file(const std::string& path, const std::string& content) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        fprintf(stderr, "fuzz root: cannot seed %s: %s\n", path.c_str(), strerror(errno));
        exit(1);
    }
    close(fd);
}

std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    return text;
}

// The ufs root: small and large files, nested and empty directories, a
// working and a dangling link, a comma in a name and a name longer than a
// list entry's field.
void seed_ufs() {
    write_file("/cache/ufs/hello", "hello");
    write_file("/cache/ufs/data.bin", pattern(3000));
    write_file("/cache/ufs/a,b", "comma");
    write_file("/cache/ufs/" + std::string(200, 'n'), "long name");
    mkdir("/cache/ufs/sub", 0700);
    write_file("/cache/ufs/sub/inner.txt", "inner");
    mkdir("/cache/ufs/sub/deeper", 0700);
    write_file("/cache/ufs/sub/deeper/leaf", "leaf");
    mkdir("/cache/ufs/empty", 0700);
    symlink("hello", "/cache/ufs/link");
    symlink("missing", "/cache/ufs/dangling");
}

void seed_acdb() { write_file("/data/acdb/acdb.bin", pattern(64)); }

void seed_tmp() {}

void seed_card() {
    write_file("/media/sdcard/song.mp3", pattern(2000));
    mkdir("/media/sdcard/music", 0700);
    write_file("/media/sdcard/music/track.txt", "track");
}

const tree_mount TREE_MOUNTS[] = {
    {"/cache/ufs", "size=16m,mode=0700", seed_ufs},
    {"/data/acdb", "size=1m,mode=0700", seed_acdb},
    {"/tmp", "size=4m,mode=1777", seed_tmp},
};
const tree_mount CARD_MOUNT = {"/media/sdcard", "size=8m,mode=0700", seed_card};

bool inside = false;
bool tree_dirty = false;
bool card_in = false;
std::set<int> harness_descriptors;

[[noreturn]] void setup_failure(const std::string& what) {
    fprintf(stderr, "fuzz root: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

void mount_fresh(const tree_mount& m) {
    if (mount("tmpfs", m.path, "tmpfs", MS_NOSUID | MS_NODEV, m.options) != 0) {
        setup_failure(std::string("mount tmpfs at ") + m.path);
    }
    m.seed();
}

void unmount(const tree_mount& m) {
    if (umount2(m.path, MNT_DETACH) != 0) {
        setup_failure(std::string("unmount ") + m.path);
    }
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
        } else if (starts_with(arg, "-seed_inputs=")) {
            fprintf(stderr, "fuzz root: -seed_inputs is not supported; give the inputs as "
                            "arguments or a corpus directory\n");
            exit(1);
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

void bind_empty_over(const char* target) {
    if (mount("/.masked", target, nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, target, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        setup_failure(std::string("mask ") + target);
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
    write_file(path, "");
    if (move_mount(clone, "", AT_FDCWD, path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0 ||
        mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        setup_failure("attach the executable at " + path);
    }
}

void build_tree(bool replaying, int executable_clone, const std::string& executable) {
    for (const char* dir : {"/cache/ufs", "/media/sdcard", "/data/acdb"}) {
        mkdir(dir, 0700);
    }
    if (replaying) {
        attach_executable(executable_clone, executable);
    }
    // Reading /proc/kmsg blocks and takes the host's kernel messages away.
    write_file("/.masked", "");
    bind_empty_over("/proc/kmsg");
    if (mount(nullptr, "/", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        setup_failure("make the root read-only");
    }
    for (const tree_mount& m : TREE_MOUNTS) {
        mount_fresh(m);
    }
    mount_fresh(CARD_MOUNT);
    card_in = true;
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
    harness_descriptors = open_descriptors();
    for (int fd = STDERR_FILENO + 1; fd < HARNESS_DESCRIPTOR_BASE; ++fd) {
        if (harness_descriptors.count(fd) != 0) {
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
    if (tree_dirty) {
        if (chdir("/") != 0) {
            fail("chdir /: %s", strerror(errno));
        }
        for (const tree_mount& m : TREE_MOUNTS) {
            unmount(m);
            mount_fresh(m);
        }
        if (card_in) {
            unmount(CARD_MOUNT);
            card_in = false;
        }
        tree_dirty = false;
    }
    set_card(true);
    if (chdir("/cache/ufs/") != 0) {
        fail("chdir /cache/ufs: %s", strerror(errno));
    }
    assembler = frame_assembler{};
}

void note_dispatched(const file_packet& request) {
    if (request.kind != KIND_FILE_PACKET) {
        return;
    }
    switch (request.cmd) {
    case CMD_OPEN: // creates and truncates; write and ftrunc need its descriptor
    case CMD_REMOVE:
    case CMD_MOVE:
    case CMD_MKDIR:
        tree_dirty = true;
        break;
    default:
        break;
    }
}

void set_card(bool inserted) {
    if (inserted == card_in) {
        return;
    }
    if (inserted) {
        mount_fresh(CARD_MOUNT);
    } else {
        unmount(CARD_MOUNT);
    }
    card_in = inserted;
}

bool card_inserted() { return card_in; }

void end_input() {
    finish_listing_walk();
    for (int32_t fd = 0; fd < CLIENT_DESCRIPTOR_LIMIT; ++fd) {
        if (is_client_descriptor(fd)) {
            close(fd);
        }
    }
    clear_client_descriptors();
    clear_handle_table();
    assembler = frame_assembler{};
    fflush(stdout);
    for (const int fd : open_descriptors()) {
        if (harness_descriptors.count(fd) == 0) {
            char target[256] = "?";
            const ssize_t got = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target,
                                         sizeof target - 1);
            target[got > 0 ? got : 1] = '\0';
            fail("the service left descriptor %d open (%s)", fd, target);
        }
    }
}

} // namespace fuzz

// The daemon's sync() calls land here (linked with --wrap=sync).
extern "C" void __wrap_sync() {}
