// SPDX-License-Identifier: MIT
// The emulation around the daemon: a program that dies takes the daemon
// with it, the card is a real mount the daemon sees, and a wrapper finds the
// daemon binary inside the root.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

// Tests compare the whole reply to this frame with "4F 4B", the letters OK, so it has to stay a
// frame that draws an acknowledgement and nothing after it.
const byte_string UNHANDLED_FRAME = hex_bytes("F5 00 08 F5 01 10 14 00 03 00 00 00 28 F6");
// Kind 2: acknowledged and not dispatched, so no sync() slows a long run.
const byte_string NOT_DISPATCHED_FRAME = hex_bytes("F5 00 08 F5 02 10 14 00 03 00 00 00 29 F6");

// Waits for the two bytes "OK" alone on the channel.
bool acknowledged(sandbox::daemon_session& session) {
    uint8_t ack[2];
    size_t got = 0;
    // One read may deliver a single byte, so the loop asks again for just the missing part. The
    // two seconds apply to each poll, so two bytes arriving apart can take up to four. A timeout,
    // a poll error, end of file and a read error all count as no acknowledgement.
    while (got < sizeof ack) {
        pollfd entry{session.channel(), POLLIN, 0};
        if (poll(&entry, 1, 2000) <= 0) {
            return false;
        }
        const ssize_t done = read(session.channel(), ack + got, sizeof ack - got);
        if (done <= 0) {
            return false;
        }
        got += static_cast<size_t>(done);
    }
    return ack[0] == 'O' && ack[1] == 'K';
}

// The state letter of a process in /proc/<pid>/stat, and its parent.
struct process_state {
    char state = '?';
    pid_t parent = 0;
};

// Returns false when the stat file cannot be read, which is how a process that has ended and been
// reaped shows itself; `out` then keeps its defaults.
bool read_state(pid_t pid, process_state& out) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) {
        return false;
    }
    // "pid (comm) S ppid ...": comm may hold blanks, so read after the last ')'.
    std::istringstream rest(text.substr(text.rfind(')') + 1));
    rest >> out.state >> out.parent;
    return true;
}

// A zombie counts as gone: it has ended but keeps its /proc entry until its parent waits for it,
// so looking for the entry alone would report it as alive.
bool gone(pid_t pid) {
    process_state state;
    return !read_state(pid, state) || state.state == 'Z' || state.state == 'X';
}

// Polls every 10 ms instead of calling waitpid, which works only on the caller's own children. The
// state is checked before the deadline, so even a zero limit gets one look.
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!gone(pid)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        usleep(10000);
    }
    return true;
}

// The mounts of the daemon's namespace, as it reads them.
std::string daemon_mounts() {
    // Pid 1 is looked up in the /proc of whoever runs this function. That is why the tests hand it
    // to inside_text; called directly, it would read the mounts of the test's own pid 1.
    std::ifstream mounts("/proc/1/mounts");
    std::stringstream text;
    text << mounts.rdbuf();
    return text.str();
}

TEST(Session, TheDaemonAndItsKeeperEndWithTheProgramThatStartedThem) {
    // SIGKILL cannot be caught, so in that round no destructor or handler in the tool can do the
    // cleanup.
    for (const int signal_number : {SIGKILL, SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        int pids[2];
        ASSERT_EQ(pipe(pids), 0);
        const pid_t tool = fork();
        ASSERT_GE(tool, 0);
        if (tool == 0) {
            close(pids[0]);
            try {
                sandbox::daemon_session session(daemon_options());
                const pid_t daemon = session.daemon_pid();
                if (write(pids[1], &daemon, sizeof daemon) != sizeof daemon) {
                    _exit(1);
                }
                // pause returns after a handled signal, so it is repeated: the session must not
                // leave its scope and shut down in an orderly way.
                for (;;) {
                    pause();
                }
            } catch (const std::exception& failure) {
                fprintf(stderr, "%s\n", failure.what());
            }
            // _exit keeps the forked child from returning into the test runner and from flushing
            // the stdio buffers it copied from the parent.
            _exit(1);
        }
        // With the parent's write end closed, the read below can meet end of file if the tool
        // fails before sending a pid, instead of blocking on its own copy.
        close(pids[1]);
        pid_t daemon = 0;
        const bool started = read(pids[0], &daemon, sizeof daemon) == sizeof daemon;
        close(pids[0]);
        process_state daemon_state;
        // The parent has to be noted while the daemon lives, as this is the only way the test
        // learns the keeper's pid.
        const bool seen = started && read_state(daemon, daemon_state);
        kill(tool, signal_number);
        int status = 0;
        waitpid(tool, &status, 0);
        // Asserted only after the tool was killed and reaped, so a failed start leaves no child
        // behind.
        ASSERT_TRUE(seen) << "the session did not start";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number);
        EXPECT_TRUE(gone_within(daemon, 3s)) << "daemon " << daemon << " outlived its tool";
        EXPECT_TRUE(gone_within(daemon_state.parent, 3s))
            << "keeper " << daemon_state.parent << " outlived its tool";
    }
}

TEST(Session, AnOrderlyEndStopsTheDaemon) {
    pid_t daemon = 0;
    {
        sandbox::daemon_session session(daemon_options());
        daemon = session.daemon_pid();
        ASSERT_TRUE(session.running());
    }
    // Checked once, with no grace period: the destructor must not return before the daemon has
    // ended.
    EXPECT_TRUE(gone(daemon));
}

TEST(Session, ACardIsAMountTheDaemonSeesUntilItIsEjected) {
    sandbox::daemon_session session(daemon_options());
    // The blanks on both sides match the complete mount point field, so a path such as
    // /media/sdcard2 would not count.
    EXPECT_EQ(inside_text(session, daemon_mounts).find(" /media/sdcard "), std::string::npos);

    session.insert_card("2m");
    const std::string with_card = inside_text(session, daemon_mounts);
    EXPECT_NE(with_card.find(" /media/sdcard tmpfs "), std::string::npos) << with_card;
    // The mount table gives the size in kilobytes: 2m is 2 * 1024 = 2048k.
    EXPECT_NE(with_card.find("size=2048k"), std::string::npos) << with_card;
    EXPECT_THROW(session.insert_card(), std::runtime_error) << "already inserted";

    session.eject_card();
    EXPECT_EQ(inside_text(session, daemon_mounts).find(" /media/sdcard "), std::string::npos);
    EXPECT_THROW(session.eject_card(), std::runtime_error);
    EXPECT_TRUE(session.running());
}

TEST(Session, AWrapperRunsTheDaemonFromInsideTheRoot) {
    sandbox::session_options options = daemon_options();
    // Put in front, env runs the words after it as its command, so a wrapper already present in
    // the options still applies.
    options.wrapper.insert(options.wrapper.begin(), "env");
    sandbox::daemon_session session(options);
    EXPECT_EQ(hex_text(exchange(session, UNHANDLED_FRAME)), "4F 4B");
}

TEST(Session, AMissingDaemonIsOneClearError) {
    sandbox::session_options options = daemon_options();
    options.daemon_path = "/nonexistent/morvash-remotefs";
    try {
        sandbox::daemon_session session(options);
        FAIL() << "started a daemon that does not exist";
    } catch (const std::runtime_error& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "cannot open the daemon binary /nonexistent/morvash-remotefs: No such file or "
                  "directory");
    }
}

TEST(Session, TheDaemonNeverWaitsOnALogNobodyReads) {
    // Far more log than a pty holds, none of it read until the end.
    constexpr int FRAMES = 5000;
    sandbox::daemon_session session(daemon_options());
    for (int i = 0; i < FRAMES; ++i) {
        send_bytes(session, NOT_DISPATCHED_FRAME);
        // Waiting for each acknowledgement exposes a blocked daemon at the frame where it stops.
        // The log line counted below is 18 bytes, so 5000 of them alone make 90000 bytes.
        ASSERT_TRUE(acknowledged(session)) << "frame " << i;
    }
    const std::string line = "rFsi search ret 0\n";
    size_t count = 0;
    size_t at = 0;
    // Each search resumes at the position the previous one returned, so no line is counted twice.
    // A search that finds nothing for two seconds ends the count.
    while (count < FRAMES && (at = session.wait_for_stdout(line, at, 2s)) != std::string::npos) {
        ++count;
    }
    EXPECT_EQ(count, static_cast<size_t>(FRAMES));
    session.clear_logs();
    EXPECT_EQ(session.stdout_text().size(), 0U);
}

TEST(Session, TheDaemonStartsWithEverySignalAtItsDefault) {
    // A tool started in the background by a shell ignores SIGINT and SIGQUIT.
    struct sigaction ignore {
    }, saved_int{}, saved_quit{};
    // An ignored signal stays ignored across fork and exec, while a caught one returns to its
    // default at exec. The test process therefore has to ignore them before the session starts.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &saved_int);
    sigaction(SIGQUIT, &ignore, &saved_quit);
    std::string ignored;
    {
        sandbox::daemon_session session(daemon_options());
        std::ifstream status("/proc/" + std::to_string(session.daemon_pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigIgn:", 0) == 0) {
                ignored = line;
            }
        }
    }
    // Restored before the check, because the dispositions belong to the whole process and later
    // tests share it.
    sigaction(SIGINT, &saved_int, nullptr);
    sigaction(SIGQUIT, &saved_quit, nullptr);
    // The mask has one bit per signal, signal n at bit n - 1. Inherited SIGINT (2) and SIGQUIT (3)
    // would show as 2 + 4 = 6 in the last digit.
    EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");
}

TEST(Session, AnOrdinaryUserRunsItThroughAUserNamespaceOrIsToldWhyNot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "already an ordinary user: every session here uses a user namespace";
    }
    constexpr uid_t NOBODY = 65534;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        std::string outcome;
        try {
            // Opened while still root: the build tree may be closed to others.
            const int binary = open(daemon_options().daemon_path.c_str(), O_RDONLY);
            // Groups go first and the user id last, since without root the process may no longer
            // change its groups. Setting the saved ids too leaves no way back to root.
            if (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                setresuid(NOBODY, NOBODY, NOBODY) != 0) {
                throw std::runtime_error("cannot become uid 65534");
            }
            // Changing the user id clears the dumpable flag, which hands the process's /proc
            // entries to root and would bar the path built below.
            prctl(PR_SET_DUMPABLE, 1); // so /proc/self/fd stays ours
            sandbox::session_options options = daemon_options();
            options.daemon_path = "/proc/self/fd/" + std::to_string(binary);
            sandbox::daemon_session session(options);
            outcome = "answered " + hex_text(exchange(session, UNHANDLED_FRAME));
            // The peer's restart re-binds /dev/smd8 inside the root: the
            // user namespace must give the right to do that, too.
            session.restart_peer();
            outcome += session.wait_for_channel_open(30s)
                           ? ", after a restart " + hex_text(exchange(session, UNHANDLED_FRAME))
                           : ", the daemon did not open the restarted channel";
        } catch (const std::exception& failure) {
            outcome = failure.what();
        }
        if (write(report[1], outcome.data(), outcome.size()) < 0) {
            _exit(1);
        }
        _exit(0);
    }
    close(report[1]);
    std::string outcome;
    char chunk[512];
    // Reads to end of file before waiting for the child, so the child cannot block on a full pipe
    // while the parent waits for it to exit.
    for (ssize_t got; (got = read(report[0], chunk, sizeof chunk)) > 0;) {
        outcome.append(chunk, static_cast<size_t>(got));
    }
    close(report[0]);
    waitpid(child, nullptr, 0);
    const std::string refused = "cannot create a user namespace for the throw-away root: ";
    // A system may forbid user namespaces, so two outcomes pass: this refusal on a single line, or
    // both exchanges answered. Any other exception text fails the comparison below.
    if (outcome.rfind(refused, 0) == 0) {
        EXPECT_EQ(outcome.find('\n'), std::string::npos) << "one line: " << outcome;
    } else {
        EXPECT_EQ(outcome, "answered 4F 4B, after a restart 4F 4B");
    }
}

} // namespace
