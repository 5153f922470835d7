// SPDX-License-Identifier: MIT
// remotefs-tool-rate: how close remotefs-peer's put and get come to the raw
// stop-and-wait limit of the channel. Round by round, the same file each way
// through four clients of the daemon:
//   - the raw copy: the C client writing and reading 1486-byte chunks and
//     nothing else, the daemon's log to a file inside its root (as bench/run
//     measures it): the limit of the protocol on this machine;
//   - the same copy with the log on a pty read as it comes, by this process;
//   - the same copy through the peer library in the tool's own kind of
//     session (sandbox::daemon_session: the daemon's log on a pty that the
//     session's keeper relays), the log read as the tool reads it: what the
//     session costs, before any of the tool's work;
//   - remotefs-peer put and get of a local file, timed by the tool's own
//     summary line.
// Rates are medians over the rounds and the ratios medians of each round's.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/file_service.h"
#include "bench/server_launch.h"
#include "bench/workloads.h"
#include "peer/client.h"
#include "sandbox/daemon_session.h"
#include "sandbox/raw_pty.h"

extern char** environ;

namespace bench {
namespace {

using clock_type = std::chrono::steady_clock;

const std::string INSTALLED_DAEMON = "/opt/bench/morvash-remotefs";
const std::string RATE_FILE = "/cache/ufs/rate.bin";

struct options {
    std::string daemon = BENCH_DAEMON_PATH;
    std::string tool = BENCH_TOOL_PATH;
    uint64_t mib = 64;
    int rounds = 5;
    bool quick = false;
};

// Seconds each way.
struct both_ways {
    double write = 0; // peer to board (put)
    double read = 0;  // board to peer (get)
};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Reads a pty master as bytes come, until stopped: the daemon's log on a
// terminal with a reader that keeps up, as a session's keeper is.
class pty_drain {
  public:
    explicit pty_drain(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~pty_drain() {
        stop_ = true;
        thread_.join();
    }
    pty_drain(const pty_drain&) = delete;
    pty_drain& operator=(const pty_drain&) = delete;

  private:
    void run() {
        char buffer[4096];
        while (!stop_) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 50) > 0 && read(fd_, buffer, sizeof buffer) <= 0) {
                return;
            }
        }
    }
    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The C client alone, the log to a file: the limit. With log_on_pty the log
// goes to a terminal instead (stdio then writes each line as it is printed),
// read as it comes by this process: what a live log costs without a keeper.
both_ways raw_limit(const options& opts, uint64_t bytes, bool log_on_pty = false) {
    launch_plan plan;
    plan.name = "morvash-remotefs";
    plan.install.emplace_back(opts.daemon, INSTALLED_DAEMON);
    plan.argv = {INSTALLED_DAEMON};
    sandbox::raw_pty log_pty;
    std::unique_ptr<pty_drain> drain;
    if (log_on_pty) {
        log_pty = sandbox::open_raw_pty("the daemon's log");
        plan.stdout_fd = log_pty.slave.get();
        drain = std::make_unique<pty_drain>(log_pty.master.get());
    } else {
        plan.stdout_path = "/var/log/morvash-remotefs.log";
    }
    plan.prepare = [] {
        for (const char* dir : {"/cache", "/media", "/data", "/var", "/var/log"}) {
            if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
                return std::string("mkdir ") + dir + ": " + strerror(errno);
            }
        }
        return std::string();
    };
    server_process process(plan);
    const pid_t pid = process.pid();
    std::unique_ptr<file_service> service = make_channel_service(
        process.channel(), std::chrono::seconds(60), [pid] { return kill(pid, 0) == 0; });
    service->start();
    both_ways took;
    auto start = clock_type::now();
    int handle = service->open_file(RATE_FILE, true);
    write_pattern(*service, handle, bytes);
    service->close_file(handle);
    took.write = seconds_since(start);
    start = clock_type::now();
    handle = service->open_file(RATE_FILE, false);
    read_pattern(*service, handle, bytes);
    service->close_file(handle);
    took.read = seconds_since(start);
    process.stop();
    return took;
}

// The peer library in a daemon_session, nothing of the tool's around it.
both_ways raw_in_session(const options& opts, uint64_t bytes) {
    sandbox::session_options session_options;
    session_options.daemon_path = opts.daemon;
    sandbox::daemon_session session(session_options);
    peer::client client(session.channel(), std::chrono::seconds(60));
    // As the tool does: the log is read while replies are awaited, so the
    // daemon never blocks on it.
    client.set_idle_hook([&session] { session.running(); });
    both_ways took;
    std::vector<uint8_t> chunk(CHUNK_BYTES, 0x5A);
    auto start = clock_type::now();
    int32_t fd = client.open(RATE_FILE, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        throw std::runtime_error("open of " + RATE_FILE + " for writing failed");
    }
    for (uint64_t done = 0; done < bytes;) {
        const auto count = static_cast<size_t>(std::min<uint64_t>(CHUNK_BYTES, bytes - done));
        const peer::value_reply<int32_t> written = client.write(fd, chunk.data(), count);
        if (!written.ok() || written.value != static_cast<int32_t>(count)) {
            throw std::runtime_error("a write came up short");
        }
        done += count;
    }
    client.close(fd);
    took.write = seconds_since(start);
    start = clock_type::now();
    fd = client.open(RATE_FILE, O_RDONLY, 0);
    uint64_t got = 0;
    for (;;) {
        const peer::value_reply<peer::bytes> read = client.read(fd, CHUNK_BYTES);
        if (!read.ok()) {
            throw std::runtime_error("a read failed");
        }
        if (read.value.empty()) {
            break;
        }
        got += read.value.size();
    }
    client.close(fd);
    took.read = seconds_since(start);
    if (got != bytes) {
        throw std::runtime_error("read " + std::to_string(got) + " of " + std::to_string(bytes) +
                                 " bytes in the session");
    }
    return took;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

// "1 file pushed, N bytes in S s": S.
double summary_seconds(const std::string& out, const char* verb, uint64_t bytes) {
    std::smatch found;
    const std::regex line(std::string("1 file ") + verb + ", ([0-9]+) bytes in ([0-9.]+) s");
    if (!std::regex_search(out, found, line) || std::stoull(found[1].str()) != bytes) {
        throw std::runtime_error(std::string("remotefs-peer printed no line of ") + verb + " " +
                                 std::to_string(bytes) + " bytes: " + out);
    }
    return std::stod(found[2].str());
}

// remotefs-peer put and get of `local`, in its own session.
both_ways tool_transfer(const options& opts, const std::string& local, const std::string& back,
                        uint64_t bytes) {
    int out_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + strerror(errno));
    }
    // A time-out as long as the other clients': a busy machine only slows it.
    std::vector<std::string> args = {opts.tool, "--daemon", opts.daemon, "--timeout",
                                     "60000",   "put",      local,       RATE_FILE,
                                     ";",       "get",      RATE_FILE,   back};
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    pid_t child = -1;
    const int spawned =
        posix_spawn(&child, opts.tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    if (spawned != 0) {
        close(out_pipe[0]);
        throw std::runtime_error("cannot start " + opts.tool + ": " + strerror(spawned));
    }
    const std::string out = read_all(out_pipe[0]);
    close(out_pipe[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("remotefs-peer put and get failed: " + out);
    }
    both_ways took;
    took.write = summary_seconds(out, "pushed", bytes);
    took.read = summary_seconds(out, "pulled", bytes);
    return took;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A host folder of the run for the tool's local files, removed at the end.
class scratch_folder {
  public:
    scratch_folder() {
        std::string pattern = "/tmp/remotefs-tool-rate-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
        }
        path_ = pattern;
    }
    ~scratch_folder() {
        for (const char* name : {"/source.bin", "/back.bin"}) {
            unlink((path_ + name).c_str());
        }
        rmdir(path_.c_str());
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

int run(const options& opts) {
    const uint64_t bytes = opts.mib << 20;
    scratch_folder scratch;
    const std::string local = scratch.file("source.bin");
    const std::string back = scratch.file("back.bin");
    {
        std::vector<char> content(bytes);
        std::mt19937 generator(28);
        for (char& c : content) {
            c = static_cast<char>(generator());
        }
        std::ofstream(local, std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    const std::string expected = file_text(local);
    std::vector<both_ways> limit, on_pty, session, tool;
    for (int round = 0; round < opts.rounds; ++round) {
        limit.push_back(raw_limit(opts, bytes));
        on_pty.push_back(raw_limit(opts, bytes, true));
        session.push_back(raw_in_session(opts, bytes));
        tool.push_back(tool_transfer(opts, local, back, bytes));
        if (file_text(back) != expected) {
            std::cerr << "remotefs-tool-rate: the copy the tool pulled differs from the file\n";
            return 1;
        }
        unlink(back.c_str());
    }
    if (opts.quick) {
        std::cout << "every transfer was whole: " << opts.rounds << " round(s) of " << opts.mib
                  << " MiB each way through four clients\n";
        return 0;
    }
    const double mb = static_cast<double>(bytes) / 1e6;
    std::cout << "| direction | raw copy, log to a file (MB/s) | raw copy, log on a pty (MB/s) | "
                 "raw copy in a tool's session (MB/s) | remotefs-peer (MB/s) | tool / raw | "
                 "pty / raw | session / raw | tool / session |\n"
                 "|---|---|---|---|---|---|---|---|---|\n";
    for (const bool write : {true, false}) {
        std::vector<double> limit_rate, pty_rate, session_rate, tool_rate, tool_ratio, pty_ratio,
            session_ratio, tool_session_ratio;
        for (size_t i = 0; i < tool.size(); ++i) {
            const double l = mb / (write ? limit[i].write : limit[i].read);
            const double p = mb / (write ? on_pty[i].write : on_pty[i].read);
            const double s = mb / (write ? session[i].write : session[i].read);
            pty_rate.push_back(p);
            pty_ratio.push_back(p / l);
            const double t = mb / (write ? tool[i].write : tool[i].read);
            limit_rate.push_back(l);
            session_rate.push_back(s);
            tool_rate.push_back(t);
            tool_ratio.push_back(t / l);
            session_ratio.push_back(s / l);
            tool_session_ratio.push_back(t / s);
        }
        std::cout << "| " << (write ? "put (writes)" : "get (reads)") << " | "
                  << fixed(median(limit_rate), 1) << " | " << fixed(median(pty_rate), 1) << " | "
                  << fixed(median(session_rate), 1) << " | " << fixed(median(tool_rate), 1) << " | "
                  << fixed(median(tool_ratio), 2) << " | " << fixed(median(pty_ratio), 2) << " | "
                  << fixed(median(session_ratio), 2) << " | "
                  << fixed(median(tool_session_ratio), 2) << " |\n";
    }
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv) {
    bench::options opts;
    CLI::App app{"remotefs-peer's put and get beside the raw stop-and-wait copy of the channel, "
                 "round by round."};
    app.add_option("--daemon", opts.daemon, "the morvash-remotefs binary");
    app.add_option("--tool", opts.tool, "the remotefs-peer binary");
    app.add_option("--mib", opts.mib, "MiB each way (64)")->check(CLI::PositiveNumber);
    app.add_option("--rounds", opts.rounds, "rounds (5)")->check(CLI::PositiveNumber);
    app.add_flag("--quick", opts.quick, "1 MiB, one round: checks every copy, never speed (CI)");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    }
    if (opts.quick) {
        opts.mib = 1;
        opts.rounds = 1;
    }
    try {
        return bench::run(opts);
    } catch (const std::exception& error) {
        std::cerr << "remotefs-tool-rate: " << error.what() << std::endl;
        return 1;
    }
}
