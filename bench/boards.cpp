// SPDX-License-Identifier: MIT
// remotefs-boards: many emulated boards on one host. For each count of
// boards it starts that many sessions at once (one thread each, as
// remotefs-peer would run them side by side), then every board's client
// sends path requests (stat) while all the others do the same, and it reports
// the time to start them, the memory each board costs (daemon and keeper,
// proportional set size: the keeper is forked from this process, so its
// share of this process's pages grows with the boards already running), and the requests' latency
// (p50, p99). It runs each count with the daemon's sync() answered by the root's filter (the
// default) and with the host's own sync(), and names the limit of this host that the boards run
// into first. bench/boards builds and runs it; see docs/performance.md, "Many boards on one host".
#include <sys/types.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "peer/client.h"
#include "sandbox/daemon_session.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct run_options {
    std::string daemon = BENCH_DAEMON_PATH;
    int requests = 200; // per board
    int pause_ms = 0;   // between a board's requests
};

// A start line for all the boards' clients at once.
class start_line {
  public:
    explicit start_line(int boards) : waiting_(boards) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--waiting_ == 0) {
            changed_.notify_all();
        }
        changed_.wait(lock, [this] { return waiting_ <= 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int waiting_;
};

// Proportional set size of a process in KiB (its share of shared pages), 0
// when it cannot be read.
uint64_t pss_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);) {
        if (line.rfind("Pss:", 0) == 0) {
            return std::stoull(line.substr(4));
        }
    }
    return 0;
}

pid_t parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(end + 2));
    std::string state;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

struct board_result {
    bool started = false;
    std::string failure;
    double start_ms = 0;
    uint64_t daemon_kib = 0, keeper_kib = 0;
    std::vector<double> latencies_us;
};

struct count_result {
    int boards = 0;
    int started = 0;
    std::string first_failure;
    double start_all_s = 0;
    double start_mean_ms = 0;
    uint64_t daemon_kib = 0, keeper_kib = 0; // per board
    size_t requests = 0;
    double p50_us = 0, p99_us = 0;
};

double percentile(std::vector<double>& values, double share) {
    if (values.empty()) {
        return 0;
    }
    const size_t at = std::min(values.size() - 1,
                               static_cast<size_t>(share * static_cast<double>(values.size())));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// One board: starts its session, waits for every other, measures its
// memory, sends its requests, waits again so no board ends before the last
// has measured.
void run_board(const run_options& options, bool host_sync, start_line& started,
               start_line& measured, board_result& result) {
    std::unique_ptr<sandbox::daemon_session> session;
    const auto begin = clock_type::now();
    try {
        sandbox::session_options session_options;
        session_options.daemon_path = options.daemon;
        session_options.host_sync = host_sync;
        session = std::make_unique<sandbox::daemon_session>(session_options);
        result.start_ms =
            std::chrono::duration<double, std::milli>(clock_type::now() - begin).count();
        result.started = true;
    } catch (const std::exception& failure) {
        result.failure = failure.what();
    }
    started.arrive_and_wait();
    if (result.started) {
        const pid_t daemon = session->daemon_pid();
        result.daemon_kib = pss_kib(daemon);
        result.keeper_kib = pss_kib(parent_of(daemon));
        peer::client client(session->channel(), std::chrono::seconds(60));
        sandbox::daemon_session* const own = session.get();
        client.set_idle_hook([own] { own->clear_logs(); });
        result.latencies_us.reserve(static_cast<size_t>(options.requests));
        for (int request = 0; request < options.requests; ++request) {
            const auto sent = clock_type::now();
            bool answered_ok = false;
            try {
                answered_ok = client.stat("/cache/ufs").ok();
            } catch (const std::exception& failure) {
                result.failure = std::string("a stat was not answered: ") + failure.what();
                break;
            }
            const auto answered = clock_type::now();
            if (!answered_ok) {
                result.failure = "a stat failed";
                break;
            }
            result.latencies_us.push_back(
                std::chrono::duration<double, std::micro>(answered - sent).count());
            if (options.pause_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(options.pause_ms));
            }
        }
    }
    measured.arrive_and_wait();
}

count_result run_count(const run_options& options, int boards, bool host_sync) {
    std::vector<board_result> results(static_cast<size_t>(boards));
    start_line started(boards), measured(boards);
    std::vector<std::thread> threads;
    for (int board = 0; board < boards; ++board) {
        threads.emplace_back(run_board, std::cref(options), host_sync, std::ref(started),
                             std::ref(measured), std::ref(results[static_cast<size_t>(board)]));
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    count_result total;
    total.boards = boards;
    std::vector<double> latencies;
    double start_sum = 0, last_start = 0;
    uint64_t daemon_memory = 0, keeper_memory = 0;
    for (const board_result& result : results) {
        if (!result.started) {
            if (total.first_failure.empty()) {
                total.first_failure = result.failure;
            }
            continue;
        }
        ++total.started;
        start_sum += result.start_ms;
        last_start = std::max(last_start, result.start_ms);
        daemon_memory += result.daemon_kib;
        keeper_memory += result.keeper_kib;
        latencies.insert(latencies.end(), result.latencies_us.begin(), result.latencies_us.end());
        if (!result.failure.empty() && total.first_failure.empty()) {
            total.first_failure = result.failure;
        }
    }
    total.start_all_s = last_start / 1000;
    total.start_mean_ms = total.started > 0 ? start_sum / total.started : 0;
    const uint64_t boards_up = total.started > 0 ? static_cast<uint64_t>(total.started) : 1;
    total.daemon_kib = daemon_memory / boards_up;
    total.keeper_kib = keeper_memory / boards_up;
    total.requests = latencies.size();
    total.p50_us = percentile(latencies, 0.50);
    total.p99_us = percentile(latencies, 0.99);
    return total;
}

long read_number(const std::string& path) {
    std::ifstream in(path);
    long value = -1;
    in >> value;
    return value;
}

// inotify instances this user holds now (fdinfo of every process's
// descriptors would say; /proc/*/fd links named anon_inode:inotify do).
long inotify_instances_in_use() {
    long count = 0;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::error_code ignored;
        const std::string fd_dir = process.path().string() + "/fd";
        for (const auto& fd : std::filesystem::directory_iterator(fd_dir, ignored)) {
            char target[64] = {};
            const ssize_t size = readlink(fd.path().c_str(), target, sizeof target - 1);
            if (size > 0 &&
                std::string(target, static_cast<size_t>(size)) == "anon_inode:inotify") {
                ++count;
            }
        }
    }
    return count;
}

// What of this host bounds the number of boards, per board's need: two
// pseudo-terminals (the channel and the log), a user namespace, and for
// remotefs-peer serve --link one inotify instance; the first is the least.
void print_limits(uint64_t memory_per_board_kib) {
    const long pty_max = read_number("/proc/sys/kernel/pty/max");
    const long pty_reserve = read_number("/proc/sys/kernel/pty/reserve");
    const long pty_in_use = read_number("/proc/sys/kernel/pty/nr");
    const long namespaces = read_number("/proc/sys/user/max_user_namespaces");
    const long inotify = read_number("/proc/sys/fs/inotify/max_user_instances");
    const long inotify_used = inotify_instances_in_use();
    long available_kib = 0;
    std::ifstream meminfo("/proc/meminfo");
    for (std::string line; std::getline(meminfo, line);) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            available_kib = std::stol(line.substr(13));
        }
    }
    struct limit {
        std::string name;
        long boards;
    };
    // The host's /dev/pts (the initial devpts instance) may use all of
    // pty.max; any other instance (a container's) pty.max less pty.reserve.
    std::vector<limit> limits = {
        {"kernel.pty.max (" + std::to_string(pty_max) + ", " + std::to_string(pty_in_use) +
             " in use; 2 per board; in a container's /dev/pts " + std::to_string(pty_reserve) +
             " fewer)",
         (pty_max - pty_in_use) / 2},
        {"fs.inotify.max_user_instances (" + std::to_string(inotify) + ", " +
             std::to_string(inotify_used) + " in use; 1 per serve --link board)",
         inotify - inotify_used},
        {"user.max_user_namespaces (" + std::to_string(namespaces) + "; 1 per board)", namespaces},
        {"memory available (" + std::to_string(available_kib / 1024) + " MiB; " +
             std::to_string(memory_per_board_kib) + " KiB per board)",
         memory_per_board_kib > 0 ? available_kib / static_cast<long>(memory_per_board_kib) : -1},
    };
    std::sort(limits.begin(), limits.end(),
              [](const limit& a, const limit& b) { return a.boards < b.boards; });
    printf("\nLimits of this host, the first one first (boards it allows more):\n");
    for (const limit& one : limits) {
        printf("  %8ld  %s\n", one.boards, one.name.c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"remotefs-boards: start N emulated boards at once and measure start time, memory "
                 "per board and a path request's latency, with the daemon's sync() answered by "
                 "the root and with the host's"};
    run_options options;
    std::vector<int> counts = {1, 50, 200};
    std::string modes = "both";
    app.add_option("--daemon", options.daemon, "the morvash-remotefs binary");
    app.add_option("--boards", counts, "counts of boards to run side by side (default 1 50 200)");
    app.add_option("--requests", options.requests, "stat requests per board (default 200)")
        ->check(CLI::Range(1, 1000000));
    app.add_option("--pause-ms", options.pause_ms,
                   "pause of each board between its requests (default 0: as fast as it can)")
        ->check(CLI::Range(0, 60000));
    app.add_option("--sync", modes, "answered, host or both (default both)")
        ->check(CLI::IsMember({"answered", "host", "both"}));
    CLI11_PARSE(app, argc, argv);

    printf("%-9s %7s %8s %12s %9s %11s %11s %10s %10s\n", "sync()", "boards", "started",
           "start all s", "start ms", "daemon KiB", "keeper KiB", "p50 us", "p99 us");
    uint64_t memory_per_board = 0;
    bool every_board_served = true;
    for (const bool host_sync : {false, true}) {
        if ((host_sync && modes == "answered") || (!host_sync && modes == "host")) {
            continue;
        }
        for (const int boards : counts) {
            const count_result result = run_count(options, boards, host_sync);
            printf(
                "%-9s %7d %8d %12.2f %9.1f %11llu %11llu %10.0f %10.0f\n",
                host_sync ? "host" : "answered", result.boards, result.started, result.start_all_s,
                result.start_mean_ms, static_cast<unsigned long long>(result.daemon_kib),
                static_cast<unsigned long long>(result.keeper_kib), result.p50_us, result.p99_us);
            if (!result.first_failure.empty()) {
                printf("  first failure: %s\n", result.first_failure.c_str());
                every_board_served = false;
            }
            fflush(stdout);
            memory_per_board = std::max(memory_per_board, result.daemon_kib + result.keeper_kib);
        }
    }
    print_limits(memory_per_board);
    // A board that did not start or a request not answered: the run's
    // figures leave it out, and the status says so.
    return every_board_served ? 0 : 1;
}
