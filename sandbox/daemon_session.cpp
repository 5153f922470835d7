#include "sandbox/daemon_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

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
constexpr std::chrono::seconds KEEPER_END_LIMIT{5};
// Where a wrapper finds the daemon binary: a descriptor the daemon inherits.
constexpr int WRAPPED_DAEMON_FD = 3;

// What the keeper tells the tool, one fixed-size record per pipe write so
// each arrives whole.
struct keeper_message {
    int32_t kind;
    int32_t value;
};
constexpr int32_t MESSAGE_DAEMON_PID = 1;
constexpr int32_t MESSAGE_DAEMON_STATUS = 2; // a waitpid() status

std::string errno_text() { return strerror(errno); }

std::runtime_error session_error(const std::string& what) {
    return std::runtime_error(what + ": " + errno_text());
}

long remaining_ms(clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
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

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends whatever fd has ready to text; never blocks (fd is non-blocking).
void drain(int fd, std::string& text) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return;
    }
}

void write_all(int fd, const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = write(fd, bytes, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return;
        }
        bytes += done;
        size -= static_cast<size_t>(done);
    }
}

void report_line(int fd, const std::string& line) { write_all(fd, line.data(), line.size()); }

// Marks every descriptor from `first` on close-on-exec, so nothing the tool
// happens to hold open reaches the daemon.
void cloexec_from(int first) {
    if (close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) {
        return;
    }
    const long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 ? limit : 1024); ++fd) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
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

// Everything the keeper and the daemon need, prepared before the fork.
struct launch_plan {
    root_spec root;
    unique_fd exec_fd;        // what is executed: the daemon, or its wrapper
    unique_fd daemon_fd;      // the daemon binary, for a wrapper
    std::vector<std::string> argv;
    std::string exec_name;    // for error lines
    int log_slave = -1;
    int stdin_read = -1;
    int stderr_write = -1;
    int setup_write = -1;     // error line of a failed setup; EOF at exec
    int status_write = -1;    // keeper_message records
    int control_read = -1;    // EOF: end the session
    pid_t tool_pid = 0;
};

// Moves fd to a number of at least 10 (close-on-exec), out of the way of
// the standard descriptors about to be set.
int lift(int fd) { return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10); }

// The daemon's side: first process of the new PID namespace. Never returns.
[[noreturn]] void become_daemon(launch_plan& plan) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The keeper may have gone between fork and prctl; then the tool is gone
    // too and its end of the control pipe with it.
    pollfd control{plan.control_read, POLLIN, 0};
    if (poll(&control, 1, 0) != 0) {
        _exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (std::string error = build_root_and_pivot(plan.root); !error.empty()) {
        report_line(plan.setup_write, "cannot build the throw-away root: " + error);
        _exit(127);
    }
    const int log_slave = lift(plan.log_slave);
    const int stdin_read = lift(plan.stdin_read);
    const int stderr_write = lift(plan.stderr_write);
    const int daemon_fd = lift(plan.daemon_fd.get());
    if (dup2(stdin_read, STDIN_FILENO) < 0 || dup2(log_slave, STDOUT_FILENO) < 0 ||
        dup2(stderr_write, STDERR_FILENO) < 0 ||
        (daemon_fd >= 0 && dup2(daemon_fd, WRAPPED_DAEMON_FD) < 0)) {
        report_line(plan.setup_write, "cannot set up the daemon's standard streams: " + errno_text());
        _exit(127);
    }
    cloexec_from(daemon_fd >= 0 ? WRAPPED_DAEMON_FD + 1 : STDERR_FILENO + 1);
    std::vector<char*> argv;
    for (std::string& arg : plan.argv) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    fexecve(plan.exec_fd.get(), argv.data(), environ);
    report_line(plan.setup_write, "cannot run " + plan.exec_name + ": " + errno_text());
    _exit(127);
}

// The keeper: owns the namespaces, reaps the daemon and reports its status,
// and on the tool's word (or its death) ends the daemon. Never returns.
[[noreturn]] void become_keeper(launch_plan& plan) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.tool_pid) {
        _exit(1);
    }
    // Ctrl-C at a terminal is the tool's to handle, not ours.
    setpgid(0, 0);
    // pivot_root moves a working directory that is the old root along with
    // it; any other would keep a way back to the host's tree.
    if (chdir("/") != 0) {
        report_line(plan.setup_write, "cannot chdir /: " + errno_text());
        _exit(1);
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t child_signals;
    sigemptyset(&child_signals);
    sigaddset(&child_signals, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child_signals, nullptr);
    if (std::string error = unshare_namespaces(); !error.empty()) {
        report_line(plan.setup_write, error);
        _exit(1);
    }
    const pid_t daemon = fork();
    if (daemon < 0) {
        report_line(plan.setup_write, "cannot fork the daemon: " + errno_text());
        _exit(1);
    }
    if (daemon == 0) {
        become_daemon(plan);
    }
    const keeper_message started{MESSAGE_DAEMON_PID, daemon};
    write_all(plan.status_write, &started, sizeof started);
    // Keep only the control and status pipes (and stderr for nothing but
    // the unexpected); every pty and pipe end belongs to the tool or daemon.
    constexpr int control = 3;
    constexpr int status = 4;
    const int lifted_control = lift(plan.control_read);
    const int lifted_status = lift(plan.status_write);
    if (dup3(lifted_control, control, O_CLOEXEC) < 0 || dup3(lifted_status, status, O_CLOEXEC) < 0) {
        kill(daemon, SIGKILL);
        _exit(1);
    }
    close_range(status + 1, ~0U, 0);
    const int child_events = signalfd(-1, &child_signals, SFD_CLOEXEC);
    bool reaped = false;
    auto report_exit = [&](int wait_status) {
        reaped = true;
        const keeper_message ended{MESSAGE_DAEMON_STATUS, wait_status};
        write_all(status, &ended, sizeof ended);
    };
    for (;;) {
        pollfd events[2] = {{control, POLLIN, 0}, {child_events, POLLIN, 0}};
        if (poll(events, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (events[1].revents != 0) {
            signalfd_siginfo info{};
            if (read(child_events, &info, sizeof info) < 0) {
                // Nothing to do: waitpid below tells what happened.
            }
            int wait_status = 0;
            if (!reaped && waitpid(daemon, &wait_status, WNOHANG) == daemon) {
                report_exit(wait_status);
            }
        }
        if (events[0].revents != 0) {
            char byte;
            if (read(control, &byte, 1) <= 0) {
                break;
            }
        }
    }
    if (!reaped) {
        kill(daemon, SIGKILL);
        int wait_status = 0;
        while (waitpid(daemon, &wait_status, 0) < 0 && errno == EINTR) {
        }
        report_exit(wait_status);
    }
    _exit(0);
}

// Names the root needs as mount points or links. In a user's --root DIR,
// those that were not there before are removed again at the end (when still
// empty), so DIR keeps what the daemon and the peer made and nothing else.
// Children before their parent.
constexpr const char* SCAFFOLD_NAMES[] = {"dev/smd8", "dev", "proc", "usr", "tmp",
                                          "lib", "lib64", "bin", "sbin"};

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
    int daemon_status = 0;
    raw_pty channel_pty;
    raw_pty log_pty;
    unique_fd stderr_read;
    unique_fd status_read;
    unique_fd control_write;
    unique_fd user_ns, mount_ns, root;
    std::string out, err;
    unique_fd user_root;   // the --root DIR, for removing the scaffolding
    std::vector<std::string> scaffold_created;

    ~impl() { end(); }

    // Reads the keeper's records; with a deadline, waits for the next one.
    bool read_status(clock::time_point deadline) {
        if (!wait_readable(status_read.get(), deadline)) {
            return false;
        }
        keeper_message message{};
        const ssize_t got = read(status_read.get(), &message, sizeof message);
        if (got != static_cast<ssize_t>(sizeof message)) {
            return false;
        }
        if (message.kind == MESSAGE_DAEMON_PID) {
            daemon = message.value;
        } else if (message.kind == MESSAGE_DAEMON_STATUS) {
            daemon_ended = true;
            daemon_status = message.value;
        }
        return true;
    }
    void poll_status() {
        while (!daemon_ended && read_status(clock::now())) {
        }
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
            if (entry->d_name[0] != '.' &&
                fstatat(dirfd(dir), entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) &&
                st.st_rdev == slave.st_rdev) {
                found = true;
                break;
            }
        }
        closedir(dir);
        return found;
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
        plan.exec_fd.reset(dup(daemon_binary.get()));
        fcntl(plan.exec_fd.get(), F_SETFD, FD_CLOEXEC);
        plan.exec_name = options.daemon_path;
        plan.argv = {"morvash-remotefs"};
    } else {
        const std::string wrapper = find_program(options.wrapper.front());
        plan.exec_fd.reset(open(wrapper.c_str(), O_RDONLY | O_CLOEXEC));
        if (!plan.exec_fd) {
            throw session_error("cannot open the wrapper " + wrapper);
        }
        plan.daemon_fd.reset(dup(daemon_binary.get()));
        fcntl(plan.daemon_fd.get(), F_SETFD, FD_CLOEXEC);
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
    self.log_pty = open_raw_pty("the daemon's standard output");
    plan.log_slave = self.log_pty.slave.get();

    int fds[2];
    auto make_pipe = [&](const char* what, unique_fd& read_end, unique_fd& write_end) {
        if (pipe2(fds, O_CLOEXEC) != 0) {
            throw session_error(std::string("cannot make the ") + what + " pipe");
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    };
    unique_fd stdin_read, stdin_write, stderr_write, setup_read, setup_write, status_write,
        control_read;
    make_pipe("standard input", stdin_read, stdin_write);
    make_pipe("standard error", self.stderr_read, stderr_write);
    make_pipe("setup", setup_read, setup_write);
    make_pipe("status", self.status_read, status_write);
    make_pipe("control", control_read, self.control_write);
    stdin_write.reset(); // the daemon's standard input reads as empty
    plan.stdin_read = stdin_read.get();
    plan.stderr_write = stderr_write.get();
    plan.setup_write = setup_write.get();
    plan.status_write = status_write.get();
    plan.control_read = control_read.get();

    fflush(nullptr);
    self.keeper = fork();
    if (self.keeper < 0) {
        throw session_error("cannot fork the keeper of the throw-away root");
    }
    if (self.keeper == 0) {
        become_keeper(plan);
    }
    stdin_read.reset();
    stderr_write.reset();
    setup_write.reset();
    status_write.reset();
    control_read.reset();
    set_nonblocking(self.log_pty.master.get());
    set_nonblocking(self.stderr_read.get());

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
    self.read_status(clock::now()); // the daemon's pid, when it was forked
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
    struct stat keeper_user_st {}, own_user_st {};
    if (!self.mount_ns || !self.root || !keeper_user || !own_user ||
        fstat(keeper_user.get(), &keeper_user_st) != 0 || fstat(own_user.get(), &own_user_st) != 0) {
        const std::string error = "cannot open the namespaces of the throw-away root: " + errno_text();
        self.end();
        throw std::runtime_error(error);
    }
    if (keeper_user_st.st_ino != own_user_st.st_ino) {
        self.user_ns = std::move(keeper_user);
    }

    if (options.with_channel) {
        const auto deadline = clock::now() + CHANNEL_OPEN_LIMIT;
        while (!self.daemon_has_channel()) {
            self.poll_status();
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
    }
}

daemon_session::~daemon_session() = default;

int daemon_session::channel() const { return impl_->channel_pty.master.get(); }

const std::string& daemon_session::stdout_text() {
    drain(impl_->log_pty.master.get(), impl_->out);
    return impl_->out;
}

const std::string& daemon_session::stderr_text() {
    drain(impl_->stderr_read.get(), impl_->err);
    return impl_->err;
}

namespace {

size_t wait_for_text(int fd, std::string& text, const std::string& needle, size_t from,
                     std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    for (;;) {
        drain(fd, text);
        if (from <= text.size()) {
            const size_t at = text.find(needle, from);
            if (at != std::string::npos) {
                return at + needle.size();
            }
        }
        pollfd entry{fd, POLLIN, 0};
        const long left = remaining_ms(deadline);
        if (left == 0 || poll(&entry, 1, static_cast<int>(std::min(left, 100L))) < 0) {
            if (left == 0 || errno != EINTR) {
                return std::string::npos;
            }
        }
        // The writer is gone and everything it wrote has been read.
        if ((entry.revents & POLLHUP) != 0 && (entry.revents & POLLIN) == 0) {
            drain(fd, text);
            const size_t at = from <= text.size() ? text.find(needle, from) : std::string::npos;
            return at == std::string::npos ? at : at + needle.size();
        }
    }
}

} // namespace

size_t daemon_session::wait_for_stdout(const std::string& needle, size_t from,
                                       std::chrono::milliseconds limit) {
    return wait_for_text(impl_->log_pty.master.get(), impl_->out, needle, from, limit);
}

size_t daemon_session::wait_for_stderr(const std::string& needle, size_t from,
                                       std::chrono::milliseconds limit) {
    return wait_for_text(impl_->stderr_read.get(), impl_->err, needle, from, limit);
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
        struct stat slot {}, parent {};
        if (stat(CARD_MOUNT_POINT, &slot) == 0 && stat("/media", &parent) == 0 &&
            slot.st_dev != parent.st_dev) {
            return EBUSY;
        }
        if (mount("sdcard", CARD_MOUNT_POINT, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return errno;
        }
        return CARD_DONE;
    });
    if (saved != CARD_DONE) {
        throw std::runtime_error(std::string("cannot insert the card at ") + CARD_MOUNT_POINT +
                                 ": " + (saved == EBUSY ? "a card is already inserted" : strerror(saved)));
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
                                 ": " + (saved == EINVAL ? "no card is inserted" : strerror(saved)));
    }
}

int daemon_session::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    while (!impl_->daemon_ended && impl_->read_status(deadline)) {
    }
    if (!impl_->daemon_ended) {
        return -1;
    }
    const int status = impl_->daemon_status;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool daemon_session::running() {
    impl_->poll_status();
    return !impl_->daemon_ended;
}

pid_t daemon_session::daemon_pid() const { return impl_->daemon; }

} // namespace sandbox
