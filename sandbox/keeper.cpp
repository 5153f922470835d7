// SPDX-License-Identifier: MIT
#include "sandbox/keeper.h"

#include <fcntl.h>
#include <linux/keyctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "sandbox/daemon_filter.h"
#include "sandbox/daemon_privileges.h"
#include "sandbox/fd_io.h"
#include "sandbox/root_bound.h"

namespace sandbox {
namespace {

// Moves fd to a number of at least 10 (close-on-exec), out of the way of
// the standard descriptors about to be set.
int lift(int fd) {
    return fd < 0 ? -1 : fcntl(fd, F_DUPFD_CLOEXEC, 10);
}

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

// The daemon's side: first process of the new PID namespace. Never returns.
[[noreturn]] void become_daemon(launch_plan& plan) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The keeper may have gone between fork and prctl; then the tool is gone
    // too and its end of the control pipe with it.
    pollfd control{plan.control_read, POLLIN, 0};
    if (poll(&control, 1, 0) != 0) {
        _exit(127);
    }
    // Ignored signals survive exec: a tool started in the background (SIGINT
    // and SIGQUIT ignored) must not pass that on. The daemon starts as init
    // would start it, every signal at its default and none blocked.
    for (int number = 1; number < NSIG; ++number) {
        signal(number, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (std::string error = build_root_and_pivot(plan.root); !error.empty()) {
        report_line(plan.setup_write, "cannot build the throw-away root: " + error);
        _exit(127);
    }
    const int log_slave = lift(plan.log_slave);
    const int stdin_read = lift(plan.stdin_read);
    const int stderr_write = lift(plan.stderr_write);
    const int daemon_fd = lift(plan.target.daemon_fd.get());
    if (dup2(stdin_read, STDIN_FILENO) < 0 || dup2(log_slave, STDOUT_FILENO) < 0 ||
        dup2(stderr_write, STDERR_FILENO) < 0 ||
        (daemon_fd >= 0 && dup2(daemon_fd, WRAPPED_DAEMON_FD) < 0)) {
        report_line(plan.setup_write,
                    "cannot set up the daemon's standard streams: " + errno_text());
        _exit(127);
    }
    cloexec_from(daemon_fd >= 0 ? WRAPPED_DAEMON_FD + 1 : STDERR_FILENO + 1);
    if (std::string error = drop_daemon_privileges(); !error.empty()) {
        report_line(plan.setup_write, "cannot confine the daemon: " + error);
        _exit(127);
    }
    if (std::string error = confine_daemon_calls(plan.calls); !error.empty()) {
        report_line(plan.setup_write, "cannot confine the daemon's system calls: " + error);
        _exit(127);
    }
    std::vector<char*> argv;
    for (std::string& arg : plan.target.argv) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // The daemon's own environment, as its unit gives it on a board: nothing
    // of the operator's (tokens, paths, names) is there for a peer to read
    // in /proc/1/environ.
    std::vector<char*> envp;
    for (std::string& entry : plan.environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    fexecve(plan.target.exec_fd.get(), argv.data(), envp.data());
    report_line(plan.setup_write, "cannot run " + plan.target.exec_name + ": " + errno_text());
    _exit(127);
}

// Records queued for the tool. The keeper never blocks on the tool: what the
// tool has not read yet waits here, so the daemon never waits on its log.
class record_queue {
  public:
    explicit record_queue(int fd) : fd_(fd) {}
    void add(int32_t kind, int32_t value, const char* payload = nullptr, size_t size = 0) {
        const keeper_record_header header{kind, value};
        pending_.append(reinterpret_cast<const char*>(&header), sizeof header);
        pending_.append(payload, size);
    }
    bool waiting() const { return !pending_.empty(); }
    void flush() {
        while (!pending_.empty()) {
            const ssize_t done = write(fd_, pending_.data(), pending_.size());
            if (done > 0) {
                pending_.erase(0, static_cast<size_t>(done));
            } else if (done < 0 && errno == EINTR) {
                continue;
            } else {
                if (done < 0 && errno != EAGAIN) {
                    pending_.clear(); // the tool is gone
                }
                return;
            }
        }
    }

  private:
    int fd_;
    std::string pending_;
};

// Reads what fd has ready into records of `kind`. False at end of file or
// on an error: the stream is done.
bool relay_output(int fd, int32_t kind, record_queue& queue) {
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            queue.add(kind, static_cast<int32_t>(got), chunk, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return got < 0 && errno == EAGAIN;
    }
}

// The session took its bound of DIR: DIR turns read-only inside, so the
// daemon answers every further write as a board's full card would be
// answered. The kernel refuses that while a file of DIR is open for writing
// (EBUSY), and so does a root not yet in place: the daemon is ended then.
int32_t stop_writes_to(int root_dir, pid_t daemon) {
    struct stat root {
    }, dir{};
    mount_attr read_only{};
    read_only.attr_set = MOUNT_ATTR_RDONLY;
    // The daemon's pivot_root moved the keeper's "/" along with its own.
    if (stat("/", &root) == 0 && fstat(root_dir, &dir) == 0 && root.st_dev == dir.st_dev &&
        root.st_ino == dir.st_ino &&
        mount_setattr(AT_FDCWD, "/", 0, &read_only, sizeof read_only) == 0) {
        return ROOT_MADE_READ_ONLY;
    }
    kill(daemon, SIGKILL);
    return ROOT_DAEMON_ENDED;
}

} // namespace

void run_keeper(launch_plan& plan) {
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
    // A session keyring of its own, which the daemon inherits: the one the
    // tool has is the operator's, whose keys could be read, changed and added
    // to with the daemon's credentials (its filter then refuses every key
    // call). Made before the user namespace, so it counts against the tool's
    // user's key quota and not the unprivileged host user's (root inside),
    // which allows 200 keys: one per board.
    if (syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, "morvash-remotefs") < 0 &&
        errno != ENOSYS) {
        report_line(plan.setup_write,
                    "cannot give the daemon a keyring of its own: " + errno_text());
        _exit(1);
    }
    if (std::string error = unshare_confined_namespaces(); !error.empty()) {
        report_line(plan.setup_write, error);
        _exit(1);
    }
    // Becoming root of the new user namespace cleared the death signal.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != plan.tool_pid) {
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

    // Keep the control and record pipes, the log pty (its slave too: with no
    // slave open the master fails with EIO and may drop what it holds) and
    // the read end of standard error; the rest is the tool's or the daemon's.
    const int kept[] = {plan.control_read, plan.records_write, plan.log_master,
                        plan.log_slave,    plan.stderr_read,   plan.root_dir_fd};
    constexpr int KEPT_COUNT = 6;
    constexpr int FIRST_KEPT = 3;
    int lifted[KEPT_COUNT];
    for (int i = 0; i < KEPT_COUNT; ++i) {
        lifted[i] = lift(kept[i]);
    }
    for (int i = 0; i < KEPT_COUNT; ++i) {
        if (lifted[i] >= 0 && dup3(lifted[i], FIRST_KEPT + i, O_CLOEXEC) < 0) {
            kill(daemon, SIGKILL);
            _exit(1);
        }
    }
    close_range(FIRST_KEPT + KEPT_COUNT, ~0U, 0);
    // Nor the tool's standard streams: a pipe the tool writes to must see its
    // end when the tool's own copy closes.
    close_range(STDIN_FILENO, STDERR_FILENO, 0);
    const int control = FIRST_KEPT;
    const int records = FIRST_KEPT + 1;
    int log_master = FIRST_KEPT + 2;
    int stderr_read = FIRST_KEPT + 4;
    set_nonblocking(records);
    set_nonblocking(log_master);
    set_nonblocking(stderr_read);
    const int child_events = signalfd(-1, &child_signals, SFD_CLOEXEC | SFD_NONBLOCK);

    record_queue queue(records);
    queue.add(RECORD_DAEMON_PID, daemon);
    queue.flush();
    // Measuring DIR takes a walk of it: after the tool has what it waits for.
    const int root_dir = plan.root_dir_fd >= 0 ? FIRST_KEPT + 5 : -1;
    std::unique_ptr<root_bound> bound;
    if (root_dir >= 0 && plan.root_bound > 0) {
        bound = std::make_unique<root_bound>(root_dir, plan.root_bound);
    }
    bool reaped = false;
    for (;;) {
        pollfd events[5] = {{control, POLLIN, 0},
                            {child_events, POLLIN, 0},
                            {log_master, POLLIN, 0},
                            {stderr_read, POLLIN, 0},
                            {queue.waiting() ? records : -1, POLLOUT, 0}};
        if (poll(events, 5, bound ? ROOT_BOUND_CHECK_MS : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (events[2].revents != 0 && !relay_output(log_master, RECORD_DAEMON_STDOUT, queue)) {
            log_master = -1;
        }
        if (events[3].revents != 0 && !relay_output(stderr_read, RECORD_DAEMON_STDERR, queue)) {
            stderr_read = -1;
        }
        if (events[1].revents != 0) {
            signalfd_siginfo info{};
            while (read(child_events, &info, sizeof info) > 0) {
            }
            int wait_status = 0;
            if (!reaped && waitpid(daemon, &wait_status, WNOHANG) == daemon) {
                reaped = true;
                // All it wrote is in the pty and the pipe by now: pass it on
                // before the status, so the tool has the whole log at exit.
                if (log_master >= 0) {
                    relay_output(log_master, RECORD_DAEMON_STDOUT, queue);
                }
                if (stderr_read >= 0 && !relay_output(stderr_read, RECORD_DAEMON_STDERR, queue)) {
                    stderr_read = -1;
                }
                queue.add(RECORD_DAEMON_STATUS, wait_status);
            }
        }
        if (bound && !reaped && bound->exceeded()) {
            queue.add(RECORD_ROOT_BOUND, stop_writes_to(root_dir, daemon));
            bound.reset();
        }
        queue.flush();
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
    }
    _exit(0);
}

} // namespace sandbox
