// SPDX-License-Identifier: MIT
#include "bench/process_figures.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

// Reads a process's figures from the text the kernel offers under /proc. Sampling, waiting and
// peak memory go through read_whole(), which throws when a file cannot be opened, as when the
// process is gone; children_of() returns an empty string instead.
std::string read_whole(const std::string& path) {
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("cannot read " + path + " (has the server ended?)");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

cpu_sample sample_cpu(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    const std::string stat = read_whole(base + "/stat");
    // The command name may hold spaces and parentheses: fields count from
    // the last ')'. utime and stime are fields 14 and 15.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("unreadable " + base + "/stat");
    }
    // Skips the ')' and the space, so the first token is field 3, the state: in "12 (a b) S 1" the
    // last ')' is at 7 and the text starts at 9.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    uint64_t utime = 0;
    uint64_t stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) {
            utime = std::stoull(field);
        } else if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    const uint64_t ticks = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    cpu_sample sample;
    // At 100 ticks per second a tick is 10000000 ns, so utime 3 and stime 2 give 50000000.
    sample.stat_ns = (utime + stime) * (1000000000ull / ticks);
    sample.user_ns = utime * (1000000000ull / ticks);
    std::istringstream sched(read_whole(base + "/schedstat"));
    sched >> sample.runtime_ns;
    return sample;
}

// Polls about once a millisecond until the state is anything but R. Reaching the limit returns
// just the same, so the caller cannot tell.
void wait_until_sleeping(pid_t pid, int limit_ms) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    for (int waited = 0; waited < limit_ms; ++waited) {
        const std::string stat = read_whole(path);
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'R') {
            return;
        }
        usleep(1000);
    }
}

uint64_t peak_rss_kib(pid_t pid) {
    std::istringstream status(read_whole("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            // After the 6 characters of the label, stoull skips the blanks and stops before the
            // unit.
            return std::stoull(line.substr(6));
        }
    }
    throw std::runtime_error("no VmHWM for process " + std::to_string(pid));
}

// The task whose id equals the pid is the main thread: children started by other threads are not
// listed.
std::string children_of(pid_t pid) {
    const std::string id = std::to_string(pid);
    std::ifstream in("/proc/" + id + "/task/" + id + "/children");
    std::string text;
    std::getline(in, text);
    return text;
}

} // namespace bench
