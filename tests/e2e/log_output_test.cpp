// SPDX-License-Identifier: MIT
// When the daemon's lines reach a reader: it holds them in a buffer of its
// own and writes them out whenever it goes idle. So every line of a
// request is out, its last "\r" included, while the daemon waits for the
// next request, and the line of a read of nothing is out while the daemon
// pauses after it. Waits are generous; no duration is asserted.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "peer/client.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;

const std::string LOST_LINE = "channel lost, opening it again\n\r";
const std::string EMPTY_READ_LINE = "rFsi search ret 6\n\r";
const std::string TIME_OUT_LINE = "function: main, line: 306,  time out \n";

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The number of the system call process `pid` is blocked in, or -1 when it
// runs or cannot be told.
long blocking_call(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string word;
    if (!(in >> word) || word == "running") {
        return -1;
    }
    return std::strtol(word.c_str(), nullptr, 10);
}

bool sleeps(pid_t pid) {
    const long call = blocking_call(pid);
    constexpr long SLEEP_CALLS[] = {
#ifdef SYS_nanosleep
        SYS_nanosleep,
#endif
#ifdef SYS_clock_nanosleep
        SYS_clock_nanosleep,
#endif
#ifdef SYS_clock_nanosleep_time64
        SYS_clock_nanosleep_time64,
#endif
    };
    for (const long sleep_call : SLEEP_CALLS) {
        if (call == sleep_call) {
            return true;
        }
    }
    return false;
}

// How often process `pid` gave up the processor of its own accord: each
// wait counts one, so an unchanged count means the same wait goes on.
long voluntary_switches(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

struct request_case {
    const char* name;
    std::function<void(peer::client&)> request;
    // The lines after the acknowledgement's, with TAG for the request's tag.
    std::string lines;
};

// Each request's reply is in before the test looks at the log, and no
// request follows: the daemon's lines must come while it waits, before its
// time-out 10 s later (which writes them out too, just before its line on
// standard error). Path commands and a descriptor command alike.
TEST(DaemonLog, EveryLineOfARequestIsOutWholeWhileTheDaemonWaitsForTheNext) {
    const request_case cases[] = {
        {"find of a missing path",
         [](peer::client& client) { EXPECT_FALSE(client.find("/cache/ufs/missing").ok()); },
         "fdpos TAG, req find cmd\n\rfile: /cache/ufs/missing not found\n\r"},
        {"mkdir", [](peer::client& client) { EXPECT_TRUE(client.mkdir("/cache/ufs/made").ok()); },
         "fdpos TAG, req mkdir cmd\n\rmkdir: /cache/ufs/made\n\r"},
        {"write to a descriptor never opened",
         [](peer::client& client) { EXPECT_FALSE(client.write(99, peer::bytes{'x'}).ok()); },
         "fd 99, req write cmd\n\r"},
    };
    sandbox::daemon_session session(daemon_options());
    peer::client client(session.channel(), std::chrono::seconds(30));
    client.set_idle_hook([&session] { session.stdout_text(); });
    uint8_t tag = 100;
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.name);
        client.set_next_tag(++tag);
        std::string expected = "rFs svc got frame, resp\n\r" + c.lines + "rFsi search ret 0\n\r";
        if (const size_t at = expected.find("TAG"); at != std::string::npos) {
            expected.replace(at, 3, std::to_string(tag));
        }
        const size_t from = session.stdout_text().size();
        const size_t errors_from = session.stderr_text().size();
        c.request(client);
        const size_t end = session.wait_for_stdout(expected, from, std::chrono::seconds(30));
        EXPECT_NE(end, std::string::npos) << shown(session.stdout_text().substr(from));
        EXPECT_EQ(shown(session.stdout_text().substr(from)), shown(expected));
        // Lines the time-out wrote out have its line right behind them.
        EXPECT_EQ(session.wait_for_stderr(TIME_OUT_LINE, errors_from, std::chrono::seconds(2)),
                  std::string::npos)
            << "the lines came out only at the daemon's time-out";
    }
}

// A channel that opens but brings nothing (an empty regular file as
// /dev/smd8): once lost, each reopen is lost again at its first read of
// nothing, after a pause of seconds. While the daemon sleeps in such a
// pause, its log ends with the line of that read.
TEST(DaemonLog, SLOW_TheLineOfAReadOfNothingIsOutWhileTheDaemonPausesAfterIt) {
    sandbox::daemon_session session(daemon_options());
    const pid_t daemon = session.daemon_pid();
    session.hang_up_channel();
    ASSERT_EQ(session.run_inside([] {
        const int fd = open("/dev/smd8", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        return fd >= 0 && close(fd) == 0 ? 0 : 1;
    }),
              0);
    // The first loss: after it the pauses last 2 s and more.
    ASSERT_NE(session.wait_for_stdout(LOST_LINE, 0, std::chrono::seconds(60)), std::string::npos)
        << shown(session.stdout_text());

    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    bool seen_in_pause = false;
    int pauses = 0;
    while (!seen_in_pause && pauses < 3 && clock_type::now() < deadline) {
        if (!sleeps(daemon)) {
            usleep(1000);
            continue;
        }
        const long pause = voluntary_switches(daemon);
        ++pauses;
        // The keeper relays the log behind the daemon: look until it is
        // there or the pause is over.
        while (voluntary_switches(daemon) == pause && clock_type::now() < deadline) {
            if (ends_with(session.stdout_text(), EMPTY_READ_LINE)) {
                seen_in_pause = sleeps(daemon) && voluntary_switches(daemon) == pause;
                break;
            }
            usleep(1000);
        }
    }
    const std::string log = session.stdout_text();
    EXPECT_TRUE(seen_in_pause) << "in " << pauses << " pauses; the log ends: "
                               << shown(log.substr(log.size() > 300 ? log.size() - 300 : 0));
}

} // namespace
