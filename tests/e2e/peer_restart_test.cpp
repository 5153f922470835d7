// SPDX-License-Identifier: MIT
// The board's life seen by the real daemon binary: a peer whose end of the
// channel hangs up (it restarts, or the channel goes away), a peer that comes
// back on a fresh channel, a channel that never comes back, and a terminal
// left cooked as the channel. Figures are counted (CPU time and descriptors
// in /proc, lines in the log), never timed against the wall clock; the times
// are only printed.
#include <dirent.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench/process_figures.h"
#include "peer/client.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
using clock_type = std::chrono::steady_clock;
using peer::bytes;

const std::string LOST_LINE = "channel lost, opening it again\n\r";
const std::string TRY_AGAIN_LINE = "start morvash-remotefs failed, try again...\n\r";
const std::string GAVE_UP_LINE = "start morvash-remotefs failed!!!\n\r";
const std::string LOOP_LINE = "rFsi search ret ";
// A line's "\r" reaches the log only with the next line (docs/host-emulation.md):
// wait for the text up to its line feed.
std::string up_to_line_feed(const std::string& line) {
    return line.substr(0, line.size() - 1);
}

// The daemon uses its channel's reads of nothing to pause; before it did, it
// spent a whole core and printed tens of thousands of lines a second. These
// bounds lie far above the repaired figures (about a millisecond, about ten lines)
// and far below the old ones, and a busy machine only lowers what is counted.
constexpr long CPU_MS_BOUND = 500; // of a hang-up's first 3 s and the first reopen
constexpr size_t LOOP_LINES_BOUND = 40;

// CPU time of a process in milliseconds, counted by the kernel (schedstat).
long cpu_ms(pid_t pid) {
    return static_cast<long>(bench::sample_cpu(pid).runtime_ns / 1000000u);
}

size_t open_descriptors(pid_t pid) {
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr) {
        throw std::runtime_error("cannot list the daemon's descriptors");
    }
    size_t count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::unique_ptr<peer::client> client_on(sandbox::daemon_session& session) {
    auto client = std::make_unique<peer::client>(session.channel());
    client->set_idle_hook([&session] { session.stdout_text(); });
    return client;
}

// A peer that holds what a firmware holds mid-run: files open for writing
// and a listing walk under way, then hangs up without closing them. The
// daemon pauses on its reads of nothing, finds the channel lost, lets go of
// everything the gone peer held, and serves the peer that comes back.
TEST(PeerRestart, AHungUpPeerCostsNextToNothingAndTheRestartedPeerIsServed) {
    sandbox::daemon_session session(daemon_options());
    const pid_t daemon = session.daemon_pid();
    const size_t fresh_descriptors = open_descriptors(daemon);
    int32_t first_fd = -1;
    {
        auto client = client_on(session);
        ASSERT_TRUE(client->mkdir("/cache/ufs/walk").ok());
        for (const char* name : {"one", "two", "three"}) {
            const int32_t fd =
                client->open(std::string("/cache/ufs/walk/") + name, O_WRONLY | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            first_fd = first_fd < 0 ? fd : first_fd;
            ASSERT_EQ(client->write(fd, bytes{'x'}).value, 1);
        }
        ASSERT_TRUE(client->list_next("/cache/ufs/walk").ok());
        ASSERT_EQ(open_descriptors(daemon), fresh_descriptors + 4)
            << "three files and the walk's directory stream";
    }
    // The daemon logs the end of a read after its reply: the eight requests'
    // lines must all be in before the hang-up's are counted.
    const auto logged = clock_type::now() + 10s;
    while (count_of(session.stdout_text(), LOOP_LINE) < 8 && clock_type::now() < logged) {
        usleep(1000);
    }
    ASSERT_EQ(count_of(session.stdout_text(), LOOP_LINE), 8u);

    const size_t before = session.stdout_text().size();
    const long cpu_before = cpu_ms(daemon);
    const auto hung_up = clock_type::now();
    session.hang_up_channel();
    // No channel to open for now: the first attempt fails and pauses 1 s.
    // (Before the repair the lost line never came, and the figures below
    // are those of the whole wait.)
    const size_t lost = session.wait_for_stdout(up_to_line_feed(LOST_LINE), before, 20s);
    const bool reopened =
        lost != std::string::npos &&
        session.wait_for_stdout(up_to_line_feed(TRY_AGAIN_LINE), lost, 20s) != std::string::npos;
    const long cpu = cpu_ms(daemon) - cpu_before;
    const std::string since = session.stdout_text().substr(before);
    const size_t loop_lines =
        count_of(lost == std::string::npos ? since : since.substr(0, lost - before), LOOP_LINE);
    printf("after the hang-up: %zu loop lines %s, %ld ms of CPU in %.2f s%s\n", loop_lines,
           lost == std::string::npos ? "and no lost channel" : "before the lost line", cpu,
           seconds_since(hung_up), reopened ? ", until the first failed reopen" : "");
    ASSERT_TRUE(reopened) << "no lost channel and reopen within 20 s";
    EXPECT_LE(loop_lines, LOOP_LINES_BOUND) << shown(since.substr(0, 2000));
    EXPECT_GE(loop_lines, 2u) << "every read of nothing still goes to the assembler";
    EXPECT_EQ(count_of(since, LOOP_LINE + "6\n\r"), loop_lines)
        << "a read of 0 bytes with no frame pending is code 6, as ever: "
        << shown(since.substr(0, 2000));
    EXPECT_LE(cpu, CPU_MS_BOUND);
    EXPECT_EQ(open_descriptors(daemon), fresh_descriptors - 1)
        << "the client's files, the walk's stream and the old channel closed";

    const auto offered = clock_type::now();
    session.offer_channel();
    ASSERT_TRUE(session.wait_for_channel_open(30s)) << shown(session.stdout_text().substr(before));
    auto client = client_on(session);
    const auto walked = client->find("/cache/ufs/walk/two");
    printf("the restarted peer was served %.2f s after its channel was offered\n",
           seconds_since(offered));
    EXPECT_TRUE(walked.ok());
    EXPECT_EQ(session.daemon_pid(), daemon) << "the same process";
    EXPECT_EQ(open_descriptors(daemon), fresh_descriptors);
    // The walk starts afresh for the new peer, and its first open gets the
    // number the first open of the gone peer got.
    const int32_t fd = client->open("/cache/ufs/walk/one", O_RDONLY, 0);
    EXPECT_EQ(fd, first_fd);
    EXPECT_EQ(client->read(fd, 10).value, bytes{'x'});
    const auto first = client->list_next("/cache/ufs/walk");
    ASSERT_TRUE(first.ok());
    EXPECT_NE(first.value.name, "");
}

// restart_peer() as the tool uses it: the master keeps its descriptor number,
// so a client on it carries on once the daemon has found the new channel.
TEST(PeerRestart, APeerRestartedInPlaceCarriesOnWithTheSameClient) {
    sandbox::daemon_session session(daemon_options());
    auto client = client_on(session);
    const int channel = session.channel();
    ASSERT_TRUE(client->mkdir("/cache/ufs/kept").ok());
    const size_t before = session.stdout_text().size();
    const auto restarted = clock_type::now();
    session.restart_peer();
    EXPECT_EQ(session.channel(), channel);
    ASSERT_NE(session.wait_for_stdout(up_to_line_feed(LOST_LINE), before, 30s), std::string::npos);
    ASSERT_TRUE(session.wait_for_channel_open(30s));
    EXPECT_EQ(session.stdout_text().find(TRY_AGAIN_LINE, before), std::string::npos)
        << "the new channel was there at the first attempt";
    EXPECT_FALSE(client->mkdir("/cache/ufs/kept").ok()) << "it exists: the same tree";
    printf("a peer restarted in place was served %.2f s after its restart\n",
           seconds_since(restarted));
    EXPECT_TRUE(client->find("/cache/ufs/kept").ok());
}

// The channel is gone for good: after the lost line come the five open
// attempts of a start, and the exit a service manager restarts.
TEST(PeerRestart, SLOW_AChannelThatNeverComesBackEndsTheDaemonWith255) {
    sandbox::daemon_session session(daemon_options());
    const size_t before = session.stdout_text().size();
    session.hang_up_channel();
    EXPECT_EQ(session.wait_exit(60s), 255);
    const std::string since = session.stdout_text().substr(before);
    const size_t lost = since.find(LOST_LINE);
    ASSERT_NE(lost, std::string::npos) << shown(since.substr(0, 2000));
    EXPECT_EQ(since.substr(lost + LOST_LINE.size()),
              TRY_AGAIN_LINE + TRY_AGAIN_LINE + TRY_AGAIN_LINE + TRY_AGAIN_LINE + GAVE_UP_LINE);
}

// A channel that opens at once but is dead: every read brings nothing. In the
// root an empty regular file at /dev/smd8 is such a device. The first loss
// comes after about ten reads, as for a hang-up; every later open is lost at
// its first read of nothing, after a pause that keeps growing, where it used
// to spend ten reads and 3 s on each (204 lines a minute, for ever). Counted
// in the daemon's own log between its lost lines; the times are only printed.
TEST(PeerRestart, SLOW_ADeadChannelThatOpensAtOnceIsLostAtItsFirstReadEachTimeAfter) {
    sandbox::daemon_session session(daemon_options());
    auto make_dead_channel = [&session] {
        session.hang_up_channel();
        ASSERT_EQ(session.run_inside([] {
            const int fd = open("/dev/smd8", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
            return fd >= 0 && close(fd) == 0 ? 0 : 1;
        }),
                  0);
    };
    // The loop lines between the lost line at `from` and each of the next
    // `count` lost lines (npos: it did not come within `limit`).
    auto reads_between_losses = [&session](size_t from, size_t count,
                                           std::chrono::milliseconds limit) {
        std::vector<size_t> reads;
        for (size_t i = 0; i < count; ++i) {
            const size_t next = session.wait_for_stdout(up_to_line_feed(LOST_LINE), from, limit);
            if (next == std::string::npos) {
                break;
            }
            reads.push_back(count_of(session.stdout_text().substr(from, next - from), LOOP_LINE));
            from = next;
        }
        return std::make_pair(reads, from);
    };

    const size_t before = session.stdout_text().size();
    const auto dead = clock_type::now();
    make_dead_channel();
    // The first run of nothing, then two reopens that bring nothing.
    const std::vector<size_t> runs = reads_between_losses(before, 3, 40s).first;
    printf("a dead channel: %zu losses in %.2f s\n", runs.size(), seconds_since(dead));
    ASSERT_EQ(runs.size(), 3u) << shown(session.stdout_text().substr(before, 3000));
    // About ten; a busy machine that oversleeps the pauses only lowers it.
    EXPECT_GE(runs[0], 2u) << "the first run pauses from 10 ms up for 3 s, as for a hang-up";
    for (size_t i = 1; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i], 1u) << "reopen " << i << ": "
                               << shown(session.stdout_text().substr(before, 3000));
    }
    EXPECT_EQ(session.stdout_text().find(TRY_AGAIN_LINE, before), std::string::npos)
        << "the dead channel opened at every attempt";

    // A peer that comes back is served after the pause, and its bytes start
    // the schedule over: a second dead channel costs a whole first run again.
    const auto offered = clock_type::now();
    const size_t offered_at = session.stdout_text().size();
    session.offer_channel();
    ASSERT_TRUE(session.wait_for_channel_open(90s));
    {
        auto client = client_on(session);
        EXPECT_TRUE(client->find("/cache/ufs").ok());
    }
    printf("the peer that came back was served %.2f s after its channel was offered\n",
           seconds_since(offered));
    // The log comes through the keeper, behind the channel: the find's loop
    // line says that every line before it (the loss before the reopen) is in.
    const size_t find_line = session.wait_for_stdout("req find cmd", offered_at, 10s);
    ASSERT_NE(find_line, std::string::npos) << shown(session.stdout_text());
    const size_t served = session.wait_for_stdout(up_to_line_feed(LOOP_LINE), find_line, 10s);
    ASSERT_NE(served, std::string::npos) << shown(session.stdout_text());
    make_dead_channel();
    const std::vector<size_t> again = reads_between_losses(served, 2, 40s).first;
    ASSERT_EQ(again.size(), 2u) << shown(session.stdout_text().substr(served, 3000));
    EXPECT_GE(again[0], 2u) << "a byte started the pauses over: 3 s of reads again";
    EXPECT_EQ(again[1], 1u);
}

// A board whose channel is a terminal left in the kernel's cooked mode (a
// UART, a USB serial gadget): the daemon makes it raw, so no byte value is
// echoed, translated or taken as a signal or flow control, either way.
TEST(CookedTerminal, EveryByteValueCrossesBothWaysUnchangedAndNothingIsEchoed) {
    sandbox::session_options options = daemon_options();
    options.cooked_channel = true;
    sandbox::daemon_session session(options);
    termios mode{};
    ASSERT_EQ(tcgetattr(session.channel(), &mode), 0);
    EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(mode.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(mode.c_oflag & OPOST, 0u);
    EXPECT_EQ(mode.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(mode.c_cc[VMIN], 1);
    EXPECT_EQ(mode.c_cc[VTIME], 0);

    // A find of the one-byte path "x", tag 3: exactly "OK" and the reply
    // come back, no echo of the request before them.
    EXPECT_EQ(
        hex_text(e2e::exchange(session, hex_bytes("F5 00 09 F5 01 10 11 00 03 00 00 00 78 9D F6"))),
        "4F 4B F5 00 08 F5 01 11 11 FF 03 00 00 00 25 F6");

    bytes every_value;
    for (int round = 0; round < 4; ++round) {
        for (int value = 0; value < 256; ++value) {
            every_value.push_back(static_cast<uint8_t>(value));
        }
    }
    auto client = client_on(session);
    const int32_t fd = client->open("/cache/ufs/bytes", O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(client->write(fd, every_value).value, static_cast<int32_t>(every_value.size()));
    ASSERT_EQ(client->lseek(fd, 0, SEEK_SET).value, 0);
    EXPECT_EQ(client->read(fd, static_cast<uint32_t>(every_value.size())).value, every_value);
    EXPECT_TRUE(client->close(fd).ok());
    const std::string inside = inside_text(session, [] {
        std::ifstream file("/cache/ufs/bytes", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)),
                           std::istreambuf_iterator<char>());
    });
    EXPECT_EQ(inside, std::string(every_value.begin(), every_value.end()));
}

} // namespace
