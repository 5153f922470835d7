// SPDX-License-Identifier: MIT
#include "bench/servers.h"

#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "bench/file_service.h"
#include "bench/server_launch.h"

namespace bench {
namespace {

// Where the bench puts its own binaries inside a root.
const std::string INSTALL_DIR = "/opt/bench";
// Standard output of the daemon: a file, as under a service manager.
const std::string DAEMON_LOG = "/var/log/morvash-remotefs.log";
const std::string CALLGRIND_OUT = "/tmp/callgrind.out";

// The longest wait for a reply, which run_once() hands to the service. Callgrind gets five times
// as long as the others because valgrind runs the server's code on a simulated processor, far
// slower than native.
std::chrono::milliseconds reply_limit(tool_kind tool) {
    switch (tool) {
    case tool_kind::callgrind:
        return std::chrono::seconds(300);
    case tool_kind::strace:
        return std::chrono::seconds(60);
    default:
        return std::chrono::seconds(60); // a sync() of a dirty root can be slow
    }
}

// The preload's record: a shared memory file the bench maps as well.
class shared_counts {
  public:
    shared_counts() {
        fd_ = memfd_create("bench-alloc-counts", MFD_CLOEXEC);
        // A new memfd has length zero, and touching a mapping past the end of its file raises
        // SIGBUS, so the file is sized before it is mapped. The added bytes read as zero, so the
        // counts start from nothing.
        if (fd_ < 0 || ftruncate(fd_, sizeof(alloc_counts)) != 0) {
            throw std::runtime_error(std::string("memfd for allocation counts: ") +
                                     strerror(errno));
        }
        // MAP_SHARED makes the server's updates visible here; a private mapping would not carry
        // them from one process to the other.
        void* mapped =
            mmap(nullptr, sizeof(alloc_counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapped == MAP_FAILED) {
            throw std::runtime_error(std::string("map allocation counts: ") + strerror(errno));
        }
        counts_ = static_cast<alloc_counts*>(mapped);
    }
    ~shared_counts() {
        munmap(const_cast<alloc_counts*>(counts_), sizeof(alloc_counts));
        close(fd_);
    }
    shared_counts(const shared_counts&) = delete;
    shared_counts& operator=(const shared_counts&) = delete;
    int fd() const { return fd_; }
    // Volatile because another process changes the counts: each read through this pointer has to
    // go to memory.
    const volatile alloc_counts* counts() const { return counts_; }

  private:
    int fd_ = -1;
    volatile alloc_counts* counts_ = nullptr;
};

// A host directory that serves as a disk-backed root for one run. Its
// removal stays on its own file system and follows no link, so nothing the
// root held can lead it elsewhere.
class scratch_root {
  public:
    explicit scratch_root(const std::string& parent) {
        // The result is not looked at: a parent that already exists is fine, and one that could
        // not be made shows up as the failure of mkdtemp() next.
        mkdir(parent.c_str(), 0755);
        std::string pattern = parent + "/root-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a scratch root in " + parent + ": " +
                                     strerror(errno));
        }
        path_ = pattern;
    }
    ~scratch_root() {
        // FTW_DEPTH visits a directory after its contents, so that remove() finds it empty.
        // Returning 0 carries the walk on past an entry that could not be removed; 16 bounds the
        // descriptors the walk holds open at once.
        nftw(
            path_.c_str(),
            [](const char* path, const struct stat*, int, FTW*) {
                remove(path);
                return 0;
            },
            16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
    }
    scratch_root(const scratch_root&) = delete;
    scratch_root& operator=(const scratch_root&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Builds the plan in two steps, and their order matters: first the server's own command, then the
// tool put in front of it. With strace, the floor without sync() becomes /usr/bin/strace -c -f
// /opt/bench/remotefs-floor --no-sync. For alloc_counter the command stays as it is, since
// run_once() adds the preload through the environment.
launch_plan spec_for(server_kind server, tool_kind tool, const server_paths& paths) {
    launch_plan plan;
    plan.name = server_label(server);
    switch (server) {
    case server_kind::daemon:
        plan.install.emplace_back(paths.daemon, INSTALL_DIR + "/morvash-remotefs");
        plan.argv = {INSTALL_DIR + "/morvash-remotefs"};
        plan.stdout_path = DAEMON_LOG;
        break;
    case server_kind::floor:
        plan.install.emplace_back(paths.floor, INSTALL_DIR + "/remotefs-floor");
        plan.argv = {INSTALL_DIR + "/remotefs-floor"};
        break;
    case server_kind::floor_without_sync:
        plan.install.emplace_back(paths.floor, INSTALL_DIR + "/remotefs-floor");
        plan.argv = {INSTALL_DIR + "/remotefs-floor", "--no-sync"};
        break;
    case server_kind::sftp:
        // Nothing is installed, because this path already exists inside the root. The server
        // speaks SFTP on its standard input and output, hence the stdio channel and no file for
        // its output.
        plan.argv = {paths.sftp_server};
        plan.channel = channel_mode::stdio;
        break;
    }
    switch (tool) {
    case tool_kind::none:
    case tool_kind::alloc_counter:
        break;
    case tool_kind::strace:
        plan.argv.insert(plan.argv.begin(), {"/usr/bin/strace", "-c", "-f"});
        break;
    case tool_kind::callgrind:
        plan.argv.insert(plan.argv.begin(), {"/usr/bin/valgrind", "--tool=callgrind", "--vgdb=no",
                                             "--callgrind-out-file=" + CALLGRIND_OUT});
        break;
    }
    return plan;
}

} // namespace

const char* server_label(server_kind kind) {
    switch (kind) {
    case server_kind::daemon:
        return "morvash-remotefs";
    case server_kind::floor:
        return "floor";
    case server_kind::sftp:
        return "sftp-server";
    case server_kind::floor_without_sync:
        return "floor, no sync()";
    }
    return "?";
}

bool runs_workload(server_kind server, const workload& work) {
    return server != server_kind::floor_without_sync || work.kind == "stat" ||
           work.kind == "stat-dirty" || work.kind == "list";
}

// counts and disk_root are declared before process, so they are destroyed after it, when the
// server no longer uses the mapping or the directory. Failures of the launch or of start() end in
// the outer handler, those of the workload in the inner one.
run_record run_once(server_kind server, tool_kind tool, const workload& work,
                    const server_paths& paths) {
    run_record record;
    record.server = server;
    record.workload_id = work.id;
    try {
        launch_plan plan = spec_for(server, tool, paths);
        std::unique_ptr<shared_counts> counts;
        if (tool == tool_kind::alloc_counter) {
            counts = std::make_unique<shared_counts>();
            const std::string preload = INSTALL_DIR + "/libremotefs-alloc-counter.so";
            plan.install.emplace_back(paths.alloc_counter, preload);
            plan.environment.push_back("LD_PRELOAD=" + preload);
            plan.environment.push_back(std::string(ALLOC_COUNTER_FD_VARIABLE) + "=" +
                                       std::to_string(counts->fd()));
            // The number put in the variable above is of use to the server only if the descriptor
            // is open there under the same number.
            plan.keep_fds.push_back(counts->fd());
        }
        std::unique_ptr<scratch_root> disk_root;
        if (work.disk_root) {
            disk_root = std::make_unique<scratch_root>(paths.scratch);
            plan.host_root_dir = disk_root->path();
        }
        const std::string log_path = plan.stdout_path;
        plan.prepare = work.prepare;
        {
            server_process process(plan);
            const pid_t pid = process.pid();
            // Signal 0 delivers nothing and just tests that the process exists.
            auto alive = [pid] { return kill(pid, 0) == 0; };
            std::unique_ptr<file_service> service =
                server == server_kind::sftp
                    ? make_sftp_service(process.channel(), reply_limit(tool), alive)
                    : make_channel_service(process.channel(), reply_limit(tool), alive);
            service->start();
            meter section(process.pid(), counts ? counts->counts() : nullptr,
                          log_path.empty() ? std::string() : process.host_path(log_path));
            try {
                record.result = work.run(*service, section, process);
                record.figures = section.figures();
                // Taken before stop(), while the process still exists to be asked.
                record.peak_rss_kib = peak_rss_kib(process.pid());
            } catch (const std::exception& caught) {
                record.failure = caught.what();
            }
            // Stands after the inner handler, so a failed workload also has its server stopped and
            // its standard error kept, which may explain the failure.
            record.stderr_text = process.stop();
        }
    } catch (const std::exception& caught) {
        record.failure = caught.what();
    }
    return record;
}

} // namespace bench
