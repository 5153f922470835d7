// SPDX-License-Identifier: MIT
#include "bench/server_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bench/process_figures.h"
#include "sandbox/fd_io.h"
#include "sandbox/throwaway_root.h"

namespace bench {
namespace {

using clock = std::chrono::steady_clock;

// Lines for /etc inside the root: sftp-server refuses to start without a
// passwd entry for its user.
constexpr const char PASSWD_TEXT[] = "root:x:0:0:root:/root:/bin/sh\n";
constexpr const char GROUP_TEXT[] = "root:x:0:\n";

std::string errno_line(const std::string& what) {
    return what + ": " + sandbox::errno_text();
}

// In a forked child: report one line to the bench through the report pipe
// and end.
[[noreturn]] void fail_child(int report_fd, const std::string& line) {
    sandbox::report_line(report_fd, line + "\n");
    _exit(127);
}

bool write_text(const std::string& path, const char* text) {
    const sandbox::unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    const size_t length = strlen(text);
    return fd && write(fd.get(), text, length) == static_cast<ssize_t>(length);
}

void make_parents(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
    }
}

std::string copy_into_root(int source, const std::string& target) {
    make_parents(target);
    const sandbox::unique_fd out(
        open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!out) {
        return errno_line("create " + target + " in the root");
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(source, buffer, sizeof buffer);
        if (got < 0) {
            return errno_line("read the file for " + target);
        }
        if (got == 0) {
            return {};
        }
        if (write(out.get(), buffer, static_cast<size_t>(got)) != got) {
            return errno_line("write " + target + " in the root");
        }
    }
}

// The server's standard input and output, and its descriptor for standard
// error: the channel in stdio mode, else /dev/null and the log.
[[noreturn]] void exec_server(const launch_plan& plan, int stdio_fd, int report_fd, int stderr_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int in_fd = stdio_fd;
    int out_fd = stdio_fd;
    if (plan.channel == channel_mode::device) {
        in_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        out_fd = plan.stdout_fd >= 0        ? plan.stdout_fd
                 : plan.stdout_path.empty() ? open("/dev/null", O_WRONLY | O_CLOEXEC)
                                            : open(plan.stdout_path.c_str(),
                                                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in_fd < 0 || out_fd < 0) {
            fail_child(report_fd, errno_line("open standard output " + plan.stdout_path));
        }
    }
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(stderr_fd, 2) < 0) {
        fail_child(report_fd, errno_line("set up standard streams"));
    }
    for (int fd : plan.keep_fds) {
        fcntl(fd, F_SETFD, 0);
    }
    std::vector<char*> argv;
    for (const std::string& arg : plan.argv) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/root", "LANG=C"};
    environment.insert(environment.end(), plan.environment.begin(), plan.environment.end());
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    fail_child(report_fd, errno_line("start " + plan.argv[0] + " in the root"));
}

// The helper outside: unshares, opens what the inside needs of the host, and
// forks the init of the server's PID namespace, which builds the root,
// prepares the fixture, starts the server and reaps until the server ends.
[[noreturn]] void run_helper(const launch_plan& plan, const std::string& slave_path, int report_fd,
                             int stderr_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (std::string error = sandbox::unshare_namespaces(); !error.empty()) {
        fail_child(report_fd, error);
    }
    // Host files are opened before the host's tree is out of reach.
    std::vector<int> sources;
    for (const auto& [host, inside] : plan.install) {
        const int fd = open(host.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fail_child(report_fd, errno_line("open " + host));
        }
        sources.push_back(fd);
    }
    int stdio_fd = -1;
    if (plan.channel == channel_mode::stdio) {
        stdio_fd = open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (stdio_fd < 0) {
            fail_child(report_fd, errno_line("open the pty slave " + slave_path));
        }
    }
    sandbox::root_layout root;
    root.host_dir = plan.host_root_dir;
    root.tmpfs_size = "1g";
    if (plan.channel == channel_mode::device) {
        root.channel_device = slave_path;
    }
    // A root that cannot be built is told on standard error, which the
    // bench collects. The helper keeps no end of the pipes: they end with
    // the inside.
    dup2(stderr_fd, STDERR_FILENO);
    const auto outside = [report_fd, stderr_fd](pid_t inside) {
        close(report_fd);
        close(stderr_fd);
        close(STDERR_FILENO);
        return sandbox::wait_for_inside(inside);
    };
    if (std::string error = sandbox::fork_into_root(root, outside); !error.empty()) {
        fail_child(report_fd, "throw-away root: " + error);
    }
    // sftp-server will not start without a /dev/null to open, and the
    // root's /dev holds only the channel (its tmpfs allows no device nodes,
    // and nothing of the host can be bound after the pivot). It opens it only
    // to fill closed standard streams, which ours never are, so an empty
    // file serves; the floor's unused standard output goes there as well.
    if (!write_text("/dev/null", "")) {
        fail_child(report_fd, errno_line("make /dev/null in the root"));
    }
    for (size_t i = 0; i < sources.size(); ++i) {
        if (std::string error = copy_into_root(sources[i], plan.install[i].second);
            !error.empty()) {
            fail_child(report_fd, error);
        }
        close(sources[i]);
    }
    mkdir("/etc", 0755);
    mkdir("/root", 0700);
    if (!write_text("/etc/passwd", PASSWD_TEXT) || !write_text("/etc/group", GROUP_TEXT)) {
        fail_child(report_fd, errno_line("write /etc in the root"));
    }
    if (!plan.stdout_path.empty()) {
        make_parents(plan.stdout_path);
    }
    if (plan.prepare) {
        // This is a forked copy of the bench: nothing may unwind past here.
        std::string error;
        try {
            error = plan.prepare();
        } catch (const std::exception& caught) {
            error = caught.what();
        }
        if (!error.empty()) {
            fail_child(report_fd, "fixture: " + error);
        }
    }
    const pid_t server = fork();
    if (server < 0) {
        fail_child(report_fd, errno_line("fork the server"));
    }
    if (server == 0) {
        exec_server(plan, stdio_fd, report_fd, stderr_fd);
    }
    // The report pipe reaches end of file once the server has been exec'd.
    close(report_fd);
    close(stderr_fd);
    close(STDERR_FILENO);
    if (stdio_fd >= 0) {
        close(stdio_fd);
    }
    for (;;) {
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        if (ended == server) {
            // Everything else in the namespace dies with its init.
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        }
        if (ended < 0 && errno != EINTR) {
            _exit(126);
        }
    }
}

pid_t first_pid(const std::string& list) {
    return list.empty() ? -1 : static_cast<pid_t>(std::stol(list));
}

} // namespace

server_process::server_process(const launch_plan& plan)
    : name_(plan.name), pty_(sandbox::open_raw_pty(plan.name + "'s channel")) {
    int report[2];
    int errors[2];
    if (pipe2(report, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0) {
        throw std::runtime_error(errno_line("pipe"));
    }
    sandbox::unique_fd report_read(report[0]);
    stderr_pipe_.reset(errors[0]);
    fflush(nullptr);
    helper_pid_ = fork();
    if (helper_pid_ < 0) {
        throw std::runtime_error(errno_line("fork"));
    }
    if (helper_pid_ == 0) {
        run_helper(plan, pty_.slave_path, report[1], errors[1]);
    }
    close(report[1]);
    close(errors[1]);
    sandbox::set_nonblocking(stderr_pipe_.get());
    std::string failure = sandbox::read_to_end(report_read.get());
    if (!failure.empty()) {
        waitpid(helper_pid_, nullptr, 0);
        stopped_ = true;
        if (failure.back() == '\n') {
            failure.pop_back();
        }
        throw std::runtime_error(name_ + ": " + failure);
    }
    // helper -> init -> server; the exec has happened, so both exist unless
    // the server already died.
    const pid_t init = first_pid(children_of(helper_pid_));
    server_pid_ = init > 0 ? first_pid(children_of(init)) : -1;
    if (server_pid_ <= 0) {
        stop(std::chrono::seconds(5));
        throw std::runtime_error(name_ + " ended right after its start: " + stderr_text_);
    }
}

server_process::~server_process() {
    if (!stopped_) {
        stop(std::chrono::seconds(5));
    }
}

std::string server_process::host_path(const std::string& inside) const {
    return "/proc/" + std::to_string(server_pid_) + "/root" + inside;
}

void server_process::drain_stderr() {
    char buffer[4096];
    for (ssize_t got; (got = read(stderr_pipe_.get(), buffer, sizeof buffer)) > 0;) {
        stderr_text_.append(buffer, static_cast<size_t>(got));
    }
}

std::string server_process::stop(std::chrono::milliseconds limit) {
    if (stopped_) {
        return stderr_text_;
    }
    stopped_ = true;
    if (server_pid_ > 0) {
        kill(server_pid_, SIGTERM);
    }
    const auto deadline = clock::now() + limit;
    bool killed = false;
    for (;;) {
        drain_stderr();
        int status = 0;
        const pid_t ended = waitpid(helper_pid_, &status, WNOHANG);
        if (ended == helper_pid_ || (ended < 0 && errno == ECHILD)) {
            break;
        }
        if (!killed && clock::now() > deadline) {
            // The helper's death takes the namespace's init and everything
            // in it along (parent-death signals).
            if (server_pid_ > 0) {
                kill(server_pid_, SIGKILL);
            }
            kill(helper_pid_, SIGKILL);
            killed = true;
        }
        sandbox::wait_readable(stderr_pipe_.get(), clock::now() + std::chrono::milliseconds(10));
    }
    // Everything that held the pipe is gone: read to its end.
    fcntl(stderr_pipe_.get(), F_SETFL, 0);
    stderr_text_ += sandbox::read_to_end(stderr_pipe_.get());
    return stderr_text_;
}

} // namespace bench
