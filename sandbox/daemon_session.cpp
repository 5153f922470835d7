#include "sandbox/daemon_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sandbox/fd_io.h"
#include "sandbox/keeper.h"
#include "sandbox/raw_pty.h"
#include "sandbox/throwaway_root.h"
#include "sandbox/unique_fd.h"

namespace sandbox {
namespace {

using clock = std::chrono::steady_clock;

constexpr const char CARD_MOUNT_POINT[] = "/media/sdcard";
// Building the root takes milliseconds; this only bounds a wedged start.
constexpr std::chrono::seconds SETUP_LIMIT{30};
// Time for the daemon (or its wrapper, an emulator) to open its channel.
constexpr std::chrono::seconds CHANNEL_OPEN_LIMIT{20};
constexpr std::chrono::seconds READY_LIMIT{5};
constexpr std::chrono::seconds KEEPER_END_LIMIT{5};

std::string errno_text() {
    return strerror(errno);
}

std::runtime_error session_error(const std::string& what) {
    return std::runtime_error(what + ": " + errno_text());
}

long remaining_ms(clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    return left.count() < 0 ? 0 : static_cast<long>(left.count());
}

// Waits until fd is readable or the deadline passes; true when readable (or
// hung up, which a read then reports).
bool wait_readable(int fd, clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const long left = remaining_ms(deadline);
        const int ready = poll(&entry, 1, static_cast<int>(left > INT_MAX ? INT_MAX : left));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A program name as execvp would find it, resolved on the host before the
// root hides the host's PATH.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate =
            (end > start ? dirs.substr(start, end - start) : std::string(".")) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return name;
}

// Names the root needs as mount points or links. In a user's --root DIR,
// those that were not there before are removed again at the end (when still
// empty), so DIR keeps what the daemon and the peer made and nothing else.
// Children before their parent.
constexpr const char* SCAFFOLD_NAMES[] = {"dev/smd8", "dev",   "proc", "usr", "tmp",
                                          "lib",      "lib64", "bin",  "sbin"};

bool exists_no_follow(int dir_fd, const char* name) {
    struct stat st {};
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes dir_fd/name if it is a link, an empty regular file or an empty
// directory; never follows a link.
void remove_scaffold(int dir_fd, const std::string& name) {
    const size_t slash = name.rfind('/');
    unique_fd parent;
    int base_fd = dir_fd;
    std::string base = name;
    if (slash != std::string::npos) {
        parent.reset(openat(dir_fd, name.substr(0, slash).c_str(),
                            O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!parent) {
            return;
        }
        base_fd = parent.get();
        base = name.substr(slash + 1);
    }
    struct stat st {};
    if (fstatat(base_fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        unlinkat(base_fd, base.c_str(), AT_REMOVEDIR); // fails when not empty
    } else if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0)) {
        unlinkat(base_fd, base.c_str(), 0);
    }
}

} // namespace

struct daemon_session::impl {
    pid_t keeper = -1;
    pid_t daemon = -1;
    bool daemon_ended = false;
    bool keeper_gone = false;
    int daemon_status = 0;
    raw_pty channel_pty;
    unique_fd records_read;
    std::string inbox; // record bytes not yet parsed
    unique_fd control_write;
    unique_fd user_ns, mount_ns, root;
    std::string out, err;
    unique_fd user_root; // the --root DIR, for removing the scaffolding
    std::vector<std::string> scaffold_created;

    ~impl() { end(); }

    void parse_records() {
        size_t at = 0;
        while (inbox.size() - at >= sizeof(keeper_record_header)) {
            keeper_record_header header{};
            memcpy(&header, inbox.data() + at, sizeof header);
            const bool output =
                header.kind == RECORD_DAEMON_STDOUT || header.kind == RECORD_DAEMON_STDERR;
            const size_t payload = output ? static_cast<size_t>(header.value) : 0;
            if (inbox.size() - at - sizeof header < payload) {
                break;
            }
            const char* data = inbox.data() + at + sizeof header;
            switch (header.kind) {
            case RECORD_DAEMON_PID:
                daemon = header.value;
                break;
            case RECORD_DAEMON_STATUS:
                daemon_ended = true;
                daemon_status = header.value;
                break;
            case RECORD_DAEMON_STDOUT:
                out.append(data, payload);
                break;
            case RECORD_DAEMON_STDERR:
                err.append(data, payload);
                break;
            default:
                break;
            }
            at += sizeof header + payload;
        }
        inbox.erase(0, at);
    }

    // Takes in every record the keeper has sent so far, without waiting.
    void take_records() {
        char chunk[8192];
        for (;;) {
            const ssize_t got = read(records_read.get(), chunk, sizeof chunk);
            if (got > 0) {
                inbox.append(chunk, static_cast<size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got == 0) {
                keeper_gone = true;
            }
            break;
        }
        parse_records();
    }

    // Waits for more records until the deadline; false when none can come.
    bool await_records(clock::time_point deadline) {
        if (keeper_gone || !wait_readable(records_read.get(), deadline)) {
            return false;
        }
        take_records();
        return true;
    }

    // True when the daemon holds the channel's slave open.
    bool daemon_has_channel() const {
        struct stat slave {};
        if (fstat(channel_pty.slave.get(), &slave) != 0) {
            return false;
        }
        const std::string fd_dir = "/proc/" + std::to_string(daemon) + "/fd";
        DIR* dir = opendir(fd_dir.c_str());
        if (dir == nullptr) {
            return false;
        }
        bool found = false;
        while (dirent* entry = readdir(dir)) {
            struct stat st {};
            if (entry->d_name[0] != '.' && fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 &&
                S_ISCHR(st.st_mode) && st.st_rdev == slave.st_rdev) {
                found = true;
                break;
            }
        }
        closedir(dir);
        return found;
    }

    // True when the daemon is blocked waiting on the channel: its start-up
    // (storage roots, working directory) is behind it. The system call it
    // waits in is read from /proc; an emulator such as qemu-user waits in
    // the host's call of the same name.
    bool daemon_is_waiting() const {
        const std::string path = "/proc/" + std::to_string(daemon) + "/syscall";
        FILE* file = fopen(path.c_str(), "re");
        if (file == nullptr) {
            return true; // cannot be told here: do not wait for it
        }
        char word[32] = "";
        const bool read = fscanf(file, "%31s", word) == 1;
        fclose(file);
        if (!read || strcmp(word, "running") == 0) {
            return false;
        }
        const long number = strtol(word, nullptr, 10);
        return number == SYS_pselect6 || number == SYS_select || number == SYS_poll ||
               number == SYS_ppoll;
    }

    size_t wait_for_text(const std::string& text, const std::string& needle, size_t from,
                         std::chrono::milliseconds limit) {
        const auto deadline = clock::now() + limit;
        for (;;) {
            take_records();
            if (from <= text.size()) {
                const size_t at = text.find(needle, from);
                if (at != std::string::npos) {
                    return at + needle.size();
                }
            }
            // The status comes after all the daemon wrote: nothing more to wait for.
            if (daemon_ended || !await_records(deadline)) {
                return std::string::npos;
            }
        }
    }

    // In a forked child: joins the keeper's namespaces and root.
    std::string enter() const {
        if (user_ns && setns(user_ns.get(), CLONE_NEWUSER) != 0) {
            return "cannot join the session's user namespace: " + errno_text();
        }
        if (setns(mount_ns.get(), CLONE_NEWNS) != 0) {
            return "cannot join the session's mount namespace: " + errno_text();
        }
        if (fchdir(root.get()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
            return "cannot enter the session's root: " + errno_text();
        }
        return {};
    }

    void end() {
        control_write.reset(); // the keeper ends the daemon and leaves
        if (keeper > 0) {
            const auto deadline = clock::now() + KEEPER_END_LIMIT;
            int status = 0;
            for (;;) {
                const pid_t done = waitpid(keeper, &status, WNOHANG);
                if (done == keeper || (done < 0 && errno != EINTR)) {
                    break;
                }
                if (clock::now() >= deadline) {
                    kill(keeper, SIGKILL); // the daemon dies with it
                    while (waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
                    }
                    break;
                }
                usleep(2000);
            }
            keeper = -1;
        }
        user_ns.reset();
        mount_ns.reset();
        root.reset();
        if (user_root) {
            for (const std::string& name : scaffold_created) {
                remove_scaffold(user_root.get(), name);
            }
            user_root.reset();
        }
    }
};

daemon_session::daemon_session(const session_options& options) : impl_(std::make_unique<impl>()) {
    impl& self = *impl_;
    launch_plan plan;
    plan.tool_pid = getpid();

    const unique_fd daemon_binary(open(options.daemon_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!daemon_binary) {
        throw session_error("cannot open the daemon binary " + options.daemon_path);
    }
    if (options.wrapper.empty()) {
        plan.exec_fd.reset(fcntl(daemon_binary.get(), F_DUPFD_CLOEXEC, 0));
        plan.exec_name = options.daemon_path;
        plan.argv = {"morvash-remotefs"};
    } else {
        const std::string wrapper = find_program(options.wrapper.front());
        plan.exec_fd.reset(open(wrapper.c_str(), O_RDONLY | O_CLOEXEC));
        if (!plan.exec_fd) {
            throw session_error("cannot open the wrapper " + wrapper);
        }
        plan.daemon_fd.reset(fcntl(daemon_binary.get(), F_DUPFD_CLOEXEC, 0));
        plan.exec_name = wrapper;
        plan.argv = options.wrapper;
        // Inside the root the host path of the binary does not exist.
        plan.argv.push_back("/proc/self/fd/" + std::to_string(WRAPPED_DAEMON_FD));
    }

    if (!options.root_dir.empty()) {
        self.user_root.reset(open(options.root_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!self.user_root) {
            throw session_error("cannot open the root directory " + options.root_dir);
        }
        for (const char* name : SCAFFOLD_NAMES) {
            if (!exists_no_follow(self.user_root.get(), name)) {
                self.scaffold_created.emplace_back(name);
            }
        }
        plan.root.host_dir = options.root_dir;
    }
    if (options.with_channel) {
        self.channel_pty = open_raw_pty("the channel");
        // By name: a bind needs the slave's mount as seen in the new namespace.
        plan.root.channel_device = self.channel_pty.slave_path;
    }
    // The keeper holds this one; the tool drops its copies after the fork.
    raw_pty log_pty = open_raw_pty("the daemon's standard output");
    plan.log_master = log_pty.master.get();
    plan.log_slave = log_pty.slave.get();

    int fds[2];
    auto make_pipe = [&](const char* what, unique_fd& read_end, unique_fd& write_end) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw session_error(std::string("cannot make the ") + what + " pipe");
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    };
    unique_fd stdin_read, stdin_write, stderr_read, stderr_write, setup_read, setup_write,
        records_write, control_read;
    make_pipe("standard input", stdin_read, stdin_write);
    make_pipe("standard error", stderr_read, stderr_write);
    make_pipe("setup", setup_read, setup_write);
    make_pipe("record", self.records_read, records_write);
    make_pipe("control", control_read, self.control_write);
    stdin_write.reset(); // the daemon's standard input reads as empty
    plan.stdin_read = stdin_read.get();
    plan.stderr_read = stderr_read.get();
    plan.stderr_write = stderr_write.get();
    plan.setup_write = setup_write.get();
    plan.records_write = records_write.get();
    plan.control_read = control_read.get();

    fflush(nullptr);
    self.keeper = fork();
    if (self.keeper < 0) {
        throw session_error("cannot fork the keeper of the throw-away root");
    }
    if (self.keeper == 0) {
        run_keeper(plan);
    }
    log_pty = raw_pty{};
    stdin_read.reset();
    stderr_read.reset();
    stderr_write.reset();
    setup_write.reset();
    records_write.reset();
    control_read.reset();
    set_nonblocking(self.records_read.get());

    // The setup pipe closes when the daemon has been executed; before that,
    // it carries the line that says why not.
    std::string setup_error;
    const auto setup_deadline = clock::now() + SETUP_LIMIT;
    for (;;) {
        if (!wait_readable(setup_read.get(), setup_deadline)) {
            setup_error = "the throw-away root was not ready within " +
                          std::to_string(SETUP_LIMIT.count()) + " s";
            break;
        }
        char chunk[512];
        const ssize_t got = read(setup_read.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        setup_error.append(chunk, static_cast<size_t>(got));
    }
    // The daemon's pid is the keeper's first record, sent right after the fork.
    while (setup_error.empty() && self.daemon <= 0 && self.await_records(setup_deadline)) {
    }
    if (!setup_error.empty() || self.daemon <= 0) {
        self.end();
        throw std::runtime_error(setup_error.empty() ? "the keeper of the throw-away root failed"
                                                     : setup_error);
    }

    // Handles on the keeper's namespaces and root, for run_inside.
    const std::string keeper_proc = "/proc/" + std::to_string(self.keeper);
    self.mount_ns.reset(open((keeper_proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
    self.root.reset(open((keeper_proc + "/root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    unique_fd keeper_user(open((keeper_proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC));
    unique_fd own_user(open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC));
    struct stat keeper_user_st {
    }, own_user_st{};
    if (!self.mount_ns || !self.root || !keeper_user || !own_user ||
        fstat(keeper_user.get(), &keeper_user_st) != 0 ||
        fstat(own_user.get(), &own_user_st) != 0) {
        const std::string error =
            "cannot open the namespaces of the throw-away root: " + errno_text();
        self.end();
        throw std::runtime_error(error);
    }
    if (keeper_user_st.st_ino != own_user_st.st_ino) {
        self.user_ns = std::move(keeper_user);
    }

    if (options.with_channel) {
        const auto deadline = clock::now() + CHANNEL_OPEN_LIMIT;
        while (!self.daemon_has_channel()) {
            self.take_records();
            if (self.daemon_ended) {
                break; // the caller sees it through running() and the log
            }
            if (clock::now() >= deadline) {
                self.end();
                throw std::runtime_error("the daemon did not open /dev/smd8 within " +
                                         std::to_string(CHANNEL_OPEN_LIMIT.count()) + " s");
            }
            usleep(2000);
        }
        // The channel opens before the daemon prepares its roots: a caller
        // that inserts a card or looks at the tree at once must find that
        // done. Best effort: a daemon that never waits is the caller's to see.
        const auto prepared = clock::now() + READY_LIMIT;
        while (!self.daemon_ended && !self.daemon_is_waiting() && clock::now() < prepared) {
            self.take_records();
            usleep(1000);
        }
    }
}

daemon_session::~daemon_session() = default;

int daemon_session::channel() const {
    return impl_->channel_pty.master.get();
}

const std::string& daemon_session::stdout_text() {
    impl_->take_records();
    return impl_->out;
}

const std::string& daemon_session::stderr_text() {
    impl_->take_records();
    return impl_->err;
}

void daemon_session::clear_logs() {
    impl_->take_records();
    impl_->out.clear();
    impl_->err.clear();
}

size_t daemon_session::wait_for_stdout(const std::string& needle, size_t from,
                                       std::chrono::milliseconds limit) {
    return impl_->wait_for_text(impl_->out, needle, from, limit);
}

size_t daemon_session::wait_for_stderr(const std::string& needle, size_t from,
                                       std::chrono::milliseconds limit) {
    return impl_->wait_for_text(impl_->err, needle, from, limit);
}

int daemon_session::run_inside(const std::function<int()>& fn) {
    unique_fd error_read, error_write;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw session_error("cannot make a pipe for run_inside");
    }
    error_read.reset(fds[0]);
    error_write.reset(fds[1]);
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        throw session_error("cannot fork into the throw-away root");
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        error_read.reset();
        if (std::string error = impl_->enter(); !error.empty()) {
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
        _exit(result & 0xFF);
    }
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
    if (!error.empty()) {
        throw std::runtime_error(error);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

namespace {

// Exit statuses of the card helpers' children; the text goes through errno.
constexpr int CARD_DONE = 0;

} // namespace

void daemon_session::insert_card(const std::string& size) {
    const std::string options = size.empty() ? "mode=0755" : "mode=0755,size=" + size;
    const int saved = run_inside([&options] {
        // Mounts would stack; a second card in the one slot is refused.
        struct stat slot {
        }, parent{};
        if (stat(CARD_MOUNT_POINT, &slot) == 0 && stat("/media", &parent) == 0 &&
            slot.st_dev != parent.st_dev) {
            return EBUSY;
        }
        if (mount("sdcard", CARD_MOUNT_POINT, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) !=
            0) {
            return errno;
        }
        return CARD_DONE;
    });
    if (saved != CARD_DONE) {
        throw std::runtime_error(std::string("cannot insert the card at ") + CARD_MOUNT_POINT +
                                 ": " +
                                 (saved == EBUSY ? "a card is already inserted" : strerror(saved)));
    }
}

void daemon_session::eject_card() {
    const int saved = run_inside([] {
        if (umount2(CARD_MOUNT_POINT, MNT_DETACH) != 0) {
            return errno;
        }
        return CARD_DONE;
    });
    if (saved != CARD_DONE) {
        throw std::runtime_error(std::string("cannot eject the card at ") + CARD_MOUNT_POINT +
                                 ": " +
                                 (saved == EINVAL ? "no card is inserted" : strerror(saved)));
    }
}

int daemon_session::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    impl_->take_records();
    while (!impl_->daemon_ended && impl_->await_records(deadline)) {
    }
    if (!impl_->daemon_ended) {
        return -1;
    }
    const int status = impl_->daemon_status;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool daemon_session::running() {
    impl_->take_records();
    return !impl_->daemon_ended;
}

pid_t daemon_session::daemon_pid() const {
    return impl_->daemon;
}

} // namespace sandbox
