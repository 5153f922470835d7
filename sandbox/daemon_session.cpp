// SPDX-License-Identifier: MIT
#include "sandbox/daemon_session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "sandbox/channel_device.h"
#include "sandbox/daemon_binary.h"
#include "sandbox/daemon_probes.h"
#include "sandbox/fd_io.h"
#include "sandbox/keeper.h"
#include "sandbox/keeper_reports.h"
#include "sandbox/raw_pty.h"
#include "sandbox/root_bound.h"
#include "sandbox/root_entry.h"
#include "sandbox/sd_card.h"
#include "sandbox/unique_fd.h"
#include "sandbox/user_root.h"

namespace sandbox {
namespace {

using clock = std::chrono::steady_clock;

// Building the root takes milliseconds; this only bounds a wedged start.
constexpr std::chrono::seconds SETUP_LIMIT{30};
// Time for the daemon (or its wrapper, an emulator) to open its channel.
constexpr std::chrono::seconds CHANNEL_OPEN_LIMIT{20};
constexpr std::chrono::seconds READY_LIMIT{5};
constexpr std::chrono::seconds KEEPER_END_LIMIT{5};

std::runtime_error session_error(const std::string& what) {
    return std::runtime_error(what + ": " + errno_text());
}

// Reads the setup pipe to its end: it closes when the daemon has been
// executed, and before that carries the line that says why not.
std::string read_setup_error(int setup_read, clock::time_point deadline) {
    std::string error;
    for (;;) {
        if (!wait_readable(setup_read, deadline)) {
            return "the throw-away root was not ready within " +
                   std::to_string(SETUP_LIMIT.count()) + " s";
        }
        char chunk[512];
        const ssize_t got = read(setup_read, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return error;
        }
        error.append(chunk, static_cast<size_t>(got));
    }
}

// The daemon's whole environment: what its unit gives it on a board (PATH)
// and what the caller adds. A sanitizer build's daemon takes its options
// from the environment too, so those pass (they hold no secrets).
std::vector<std::string> daemon_environment(const session_options& options) {
    std::vector<std::string> environment = {
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = getenv(name)) {
            environment.push_back(std::string(name) + "=" + value);
        }
    }
    environment.insert(environment.end(), options.environment.begin(), options.environment.end());
    return environment;
}

} // namespace

struct daemon_session::impl {
    pid_t keeper = -1;
    raw_pty channel_pty;
    keeper_reports reports;
    unique_fd control_write;
    root_entry root;
    std::unique_ptr<user_root> user_dir; // --root DIR, for its mount points
    bool cooked_channel = false;
    std::string card_size;

    raw_pty make_channel_pty() const {
        return cooked_channel ? open_cooked_pty("the channel") : open_raw_pty("the channel");
    }

    ~impl() { end(); }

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
        root.close();
        user_dir.reset(); // the mounts are gone: the empty mount points can go
    }

    // The channel opens before the daemon prepares its roots: a caller that
    // inserts a card or looks at the tree at once must find that done. Best
    // effort: a daemon that never waits is the caller's to see.
    void wait_until_ready() {
        if (!wait_for_channel(CHANNEL_OPEN_LIMIT) && !reports.daemon_ended) {
            // A daemon that ended is the caller's to see, through running() and the log.
            end();
            throw std::runtime_error("the daemon did not open /dev/smd8 within " +
                                     std::to_string(CHANNEL_OPEN_LIMIT.count()) + " s");
        }
    }

    bool wait_for_channel(std::chrono::milliseconds limit) {
        const auto deadline = clock::now() + limit;
        while (!channel_pty.slave || !holds_channel(reports.daemon, channel_pty.slave.get())) {
            reports.take();
            if (reports.daemon_ended || clock::now() >= deadline) {
                return false;
            }
            usleep(2000);
        }
        const auto prepared = clock::now() + READY_LIMIT;
        while (!reports.daemon_ended && !waits_on_descriptors(reports.daemon) &&
               clock::now() < prepared) {
            reports.take();
            usleep(1000);
        }
        return !reports.daemon_ended;
    }
};

daemon_session::daemon_session(const session_options& options) : impl_(std::make_unique<impl>()) {
    impl& self = *impl_;
    launch_plan plan;
    plan.tool_pid = getpid();
    plan.target = prepare_launch_target(options.daemon_path, options.wrapper);
    self.cooked_channel = options.cooked_channel;
    self.card_size = options.card_size;
    plan.environment = daemon_environment(options);
    plan.calls.wrapped = !options.wrapper.empty();
    plan.calls.host_sync = options.host_sync;
    plan.root.tmpfs_size = options.root_size;
    plan.root.cover_host_facts = true;
    plan.root.cover_threads = plan.calls.wrapped;
    unique_fd root_dir_for_keeper;
    const uint64_t root_bytes = size_in_bytes(options.root_size);
    if (root_bytes == 0) {
        throw std::runtime_error("the root's size \"" + options.root_size +
                                 "\" is not a size (a number with k, m or g)");
    }
    if (!options.root_dir.empty()) {
        self.user_dir = std::make_unique<user_root>(options.root_dir);
        // A description of DIR of the keeper's own: the tool's holds the lock,
        // which must go with the tool, not with a keeper still dying.
        root_dir_for_keeper.reset(
            openat(self.user_dir->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root_dir_for_keeper) {
            throw session_error("cannot open the root directory " + options.root_dir);
        }
        plan.root_dir_fd = root_dir_for_keeper.get();
        plan.root_bound = root_bytes;
        plan.root.host_dir = options.root_dir;
        // The record of the mount points the session made: the peer must not
        // be able to name the user's own files in it for the next session.
        plan.root.sealed_file = SCAFFOLD_MARKER;
    }
    if (options.with_channel) {
        self.channel_pty = self.make_channel_pty();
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
        records_read, records_write, control_read;
    make_pipe("standard input", stdin_read, stdin_write);
    make_pipe("standard error", stderr_read, stderr_write);
    make_pipe("setup", setup_read, setup_write);
    make_pipe("record", records_read, records_write);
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
    root_dir_for_keeper.reset();
    self.reports.attach(std::move(records_read));

    const auto setup_deadline = clock::now() + SETUP_LIMIT;
    const std::string setup_error = read_setup_error(setup_read.get(), setup_deadline);
    // The daemon's pid is the keeper's first record, sent right after the fork.
    while (setup_error.empty() && self.reports.daemon <= 0 && self.reports.await(setup_deadline)) {
    }
    if (!setup_error.empty() || self.reports.daemon <= 0) {
        self.end();
        throw std::runtime_error(setup_error.empty() ? "the keeper of the throw-away root failed"
                                                     : setup_error);
    }
    if (const std::string error = self.root.open_from(self.keeper); !error.empty()) {
        self.end();
        throw std::runtime_error(error);
    }
    if (options.with_channel) {
        self.wait_until_ready();
    }
}

daemon_session::~daemon_session() = default;

int daemon_session::channel() const {
    return impl_->channel_pty.master.get();
}

void daemon_session::hang_up_channel() {
    replace_channel_device(impl_->keeper, "");
    impl_->channel_pty = raw_pty{};
}

void daemon_session::offer_channel() {
    raw_pty fresh = impl_->make_channel_pty();
    replace_channel_device(impl_->keeper, fresh.slave_path);
    impl_->channel_pty = std::move(fresh);
}

void daemon_session::restart_peer() {
    raw_pty fresh = impl_->make_channel_pty();
    replace_channel_device(impl_->keeper, fresh.slave_path);
    unique_fd& old_master = impl_->channel_pty.master;
    if (old_master) {
        // dup3 closes the old master, which hangs up the daemon's end.
        const int flags = fcntl(old_master.get(), F_GETFL);
        if (dup3(fresh.master.get(), old_master.get(), O_CLOEXEC) < 0) {
            throw session_error("cannot put the new channel in place of the old");
        }
        fcntl(old_master.get(), F_SETFL, flags);
        fresh.master.reset(old_master.release());
    }
    impl_->channel_pty = std::move(fresh);
}

bool daemon_session::wait_for_channel_open(std::chrono::milliseconds limit) {
    return impl_->wait_for_channel(limit);
}

const std::string& daemon_session::stdout_text() {
    impl_->reports.take();
    return impl_->reports.out;
}

const std::string& daemon_session::stderr_text() {
    impl_->reports.take();
    return impl_->reports.err;
}

void daemon_session::clear_logs() {
    impl_->reports.take();
    impl_->reports.out.clear();
    impl_->reports.err.clear();
}

void daemon_session::take_logs(std::string& out, std::string& err) {
    impl_->reports.take();
    out.clear();
    err.clear();
    out.swap(impl_->reports.out);
    err.swap(impl_->reports.err);
}

size_t daemon_session::wait_for_stdout(const std::string& needle, size_t from,
                                       std::chrono::milliseconds limit) {
    return impl_->reports.wait_for(impl_->reports.out, needle, from, limit);
}

size_t daemon_session::wait_for_stderr(const std::string& needle, size_t from,
                                       std::chrono::milliseconds limit) {
    return impl_->reports.wait_for(impl_->reports.err, needle, from, limit);
}

int daemon_session::run_inside(const std::function<int()>& fn) {
    return impl_->root.run_inside(fn);
}

void daemon_session::insert_card(const std::string& size) {
    sandbox::insert_card(impl_->root, size.empty() ? impl_->card_size : size);
}

void daemon_session::eject_card() {
    sandbox::eject_card(impl_->root);
}

int daemon_session::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = clock::now() + limit;
    keeper_reports& reports = impl_->reports;
    reports.take();
    while (!reports.daemon_ended && reports.await(deadline)) {
    }
    if (!reports.daemon_ended) {
        return -1;
    }
    const int status = reports.daemon_status;
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

bool daemon_session::root_bound_reached() {
    impl_->reports.take();
    return impl_->reports.root_bound_reached;
}

bool daemon_session::running() {
    impl_->reports.take();
    return !impl_->reports.daemon_ended;
}

pid_t daemon_session::daemon_pid() const {
    return impl_->reports.daemon;
}

} // namespace sandbox
