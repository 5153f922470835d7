// SPDX-License-Identifier: MIT
// remotefs-log-cost: what the daemon's running log costs on a board. Runs the
// daemon in a throw-away root with its standard output going to a file (as
// under the init script), to /dev/null (as with StandardOutput=null) and to a
// pipe read slowly (a journal or console that cannot keep up), transfers a
// file each way through it, and prints per MiB transferred: the log's lines
// and bytes, the daemon's CPU time and the transfer rate.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/file_service.h"
#include "bench/meter.h"
#include "bench/server_launch.h"
#include "bench/workloads.h"

namespace bench {
namespace {

const std::string INSTALLED_DAEMON = "/opt/bench/morvash-remotefs";
const std::string LOG_FILE = "/var/log/morvash-remotefs.log";
const std::string TRANSFER_FILE = "/cache/ufs/log-cost.bin";

enum class sink { file, null, slow_pipe };

const char* sink_label(sink s) {
    switch (s) {
    case sink::file:
        return "a file";
    case sink::null:
        return "/dev/null";
    case sink::slow_pipe:
        return "a slowly read pipe";
    }
    return "?";
}

struct options {
    std::string daemon = BENCH_DAEMON_PATH;
    uint64_t mib = 64;
    uint64_t pipe_mib = 16;
    uint64_t pipe_kib_per_second = 64;
    bool quick = false;
};

// Reads the daemon's end of a pipe at a fixed rate, counting bytes and lines.
class slow_reader {
  public:
    slow_reader(int fd, uint64_t bytes_per_second)
        : fd_(fd), rate_(bytes_per_second), thread_([this] { run(); }) {}
    ~slow_reader() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    slow_reader(const slow_reader&) = delete;
    slow_reader& operator=(const slow_reader&) = delete;
    uint64_t bytes() const { return bytes_; }
    uint64_t lines() const { return lines_; }

  private:
    void run() {
        const auto started = std::chrono::steady_clock::now();
        char buffer[4096];
        while (!stop_) {
            // Never ahead of the rate: wait until the bytes read so far are due.
            const auto due = started + std::chrono::microseconds(bytes_ * 1000000 / rate_);
            if (std::chrono::steady_clock::now() < due) {
                std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(50)));
                continue;
            }
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) <= 0) {
                continue;
            }
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                return;
            }
            bytes_ += static_cast<uint64_t>(got);
            lines_ += static_cast<uint64_t>(std::count(buffer, buffer + got, '\n'));
        }
    }

    int fd_;
    uint64_t rate_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint64_t> lines_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Where the log is counted: the file inside the root, or the pipe's reader.
struct log_counter {
    std::string host_file;
    const slow_reader* reader = nullptr;

    // Waits until the reader has taken everything the pipe holds (it stops
    // growing), so a section's count is not short by what is still queued.
    // What the daemon's stdio buffer holds is not in the pipe yet: at most
    // one buffer, a few KiB.
    void settle(uint64_t bytes_per_second) const {
        if (reader == nullptr) {
            return;
        }
        const auto quiet = std::chrono::milliseconds(100 + 2 * 4096 * 1000 / bytes_per_second);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (uint64_t seen = reader->bytes(); std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(quiet);
            if (reader->bytes() == seen) {
                return;
            }
            seen = reader->bytes();
        }
    }

    // Bytes and lines so far.
    std::pair<uint64_t, uint64_t> now() const {
        if (reader != nullptr) {
            return {reader->bytes(), reader->lines()};
        }
        if (host_file.empty()) {
            return {0, 0};
        }
        std::ifstream in(host_file, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        return {text.size(), static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'))};
    }
};

struct direction_figures {
    std::string direction;
    uint64_t bytes = 0;
    section_figures figures;
    uint64_t log_bytes = 0;
    uint64_t log_lines = 0;
    bool log_counted = false;
};

direction_figures transfer(file_service& service, pid_t daemon, const log_counter& log,
                           uint64_t pipe_rate, uint64_t bytes, bool write) {
    direction_figures result;
    result.direction = write ? "write (peer to board)" : "read (board to peer)";
    result.bytes = bytes;
    meter m(daemon, nullptr, "");
    log.settle(pipe_rate);
    const auto log_before = log.now();
    m.start();
    const int handle = service.open_file(TRANSFER_FILE, write);
    if (write) {
        write_pattern(service, handle, bytes);
    } else {
        read_pattern(service, handle, bytes);
    }
    service.close_file(handle);
    m.stop();
    log.settle(pipe_rate);
    const auto log_after = log.now();
    result.figures = m.figures();
    result.log_counted = log.reader != nullptr || !log.host_file.empty();
    result.log_bytes = log_after.first - log_before.first;
    result.log_lines = log_after.second - log_before.second;
    return result;
}

std::vector<direction_figures> run_sink(const options& opts, sink s, uint64_t bytes) {
    launch_plan plan;
    plan.name = std::string("morvash-remotefs, log to ") + sink_label(s);
    plan.install.emplace_back(opts.daemon, INSTALLED_DAEMON);
    plan.argv = {INSTALLED_DAEMON};
    plan.prepare = [] {
        for (const char* dir : {"/cache", "/media", "/data", "/var", "/var/log"}) {
            if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
                return std::string("mkdir ") + dir + ": " + strerror(errno);
            }
        }
        return std::string();
    };
    int null_fd = -1;
    int pipe_fds[2] = {-1, -1};
    std::unique_ptr<slow_reader> reader;
    switch (s) {
    case sink::file:
        plan.stdout_path = LOG_FILE;
        break;
    case sink::null:
        // The host's: the root's /dev holds only the channel.
        null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) {
            throw std::runtime_error(std::string("open /dev/null: ") + strerror(errno));
        }
        plan.stdout_fd = null_fd;
        break;
    case sink::slow_pipe:
        if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
            throw std::runtime_error(std::string("pipe: ") + strerror(errno));
        }
        plan.stdout_fd = pipe_fds[1];
        reader = std::make_unique<slow_reader>(pipe_fds[0], opts.pipe_kib_per_second * 1024);
        break;
    }
    std::vector<direction_figures> results;
    {
        server_process process(plan);
        // The daemon holds its own copies now.
        if (null_fd >= 0) {
            close(null_fd);
        }
        if (pipe_fds[1] >= 0) {
            close(pipe_fds[1]);
        }
        const pid_t pid = process.pid();
        std::unique_ptr<file_service> service = make_channel_service(
            process.channel(), std::chrono::seconds(60), [pid] { return kill(pid, 0) == 0; });
        service->start();
        log_counter log;
        log.reader = reader.get();
        if (s == sink::file) {
            log.host_file = process.host_path(LOG_FILE);
        }
        const uint64_t rate = opts.pipe_kib_per_second * 1024;
        results.push_back(transfer(*service, pid, log, rate, bytes, true));
        results.push_back(transfer(*service, pid, log, rate, bytes, false));
        process.stop();
    }
    return results;
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

int run(const options& opts) {
    std::cout << "| log to | transfer | MiB | MiB/s | daemon CPU ms per MiB | log lines per MiB | "
                 "log bytes per MiB |\n|---|---|---|---|---|---|---|\n";
    bool checked = true;
    for (sink s : {sink::file, sink::null, sink::slow_pipe}) {
        const uint64_t mib = s == sink::slow_pipe ? opts.pipe_mib : opts.mib;
        std::string label = sink_label(s);
        if (s == sink::slow_pipe) {
            label += " (" + std::to_string(opts.pipe_kib_per_second) + " KiB/s)";
        }
        for (const direction_figures& d : run_sink(opts, s, mib << 20)) {
            const double mibs = static_cast<double>(d.bytes) / (1 << 20);
            const double seconds = static_cast<double>(d.figures.wall_ns) / 1e9;
            std::cout << "| " << label << " | " << d.direction << " | " << mib << " | "
                      << fixed(mibs / seconds, 1) << " | "
                      << fixed(static_cast<double>(d.figures.cpu_ns) / 1e6 / mibs, 1) << " | "
                      << (d.log_counted ? fixed(static_cast<double>(d.log_lines) / mibs, 0) : "-")
                      << " | "
                      << (d.log_counted ? fixed(static_cast<double>(d.log_bytes) / mibs, 0) : "-")
                      << " |\n";
            // Every request leaves lines in the log: a sink that shows none
            // did not get the daemon's output.
            if (d.log_counted && d.log_lines == 0) {
                std::cerr << "remotefs-log-cost: no log line reached " << label << "\n";
                checked = false;
            }
        }
        std::cout << std::flush;
    }
    return checked ? 0 : 1;
}

} // namespace
} // namespace bench

int main(int argc, char** argv) {
    bench::options opts;
    CLI::App app{"Measures what the daemon's log costs: lines, bytes and CPU per MiB transferred "
                 "with its standard output to a file, to /dev/null and to a slowly read pipe."};
    app.add_option("--daemon", opts.daemon, "the morvash-remotefs binary");
    app.add_option("--mib", opts.mib, "MiB transferred each way, file and /dev/null (64)");
    app.add_option("--pipe-mib", opts.pipe_mib, "MiB transferred each way through the pipe (16)");
    app.add_option("--pipe-rate", opts.pipe_kib_per_second, "KiB/s the pipe is read at (64)")
        ->check(CLI::PositiveNumber);
    app.add_flag("--quick", opts.quick,
                 "1 MiB each way, pipe read at 4096 KiB/s (a check, for CI)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    if (opts.quick) {
        opts.mib = 1;
        opts.pipe_mib = 1;
        opts.pipe_kib_per_second = 4096;
    }
    signal(SIGPIPE, SIG_IGN);
    try {
        return bench::run(opts);
    } catch (const std::exception& error) {
        std::cerr << "remotefs-log-cost: " << error.what() << std::endl;
        return 1;
    }
}
