// SPDX-License-Identifier: MIT
// Conversations with the real daemon about its descriptors: a file larger than
// one packet there and back, the handle table running full, and descriptor
// numbers the client was never given, which must leave the daemon's own
// channel, log and listing stream alone; and an open the daemon cannot
// record, which must leave the path as it was.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "peer/client.h"
#include "protocol/protocol.h"
#include "tests/e2e/conversation.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

struct conversation : conversation_base {
    // The offset just past the loop's line for the request whose dispatcher
    // line is `request_line`, the first at or after `from`; npos on time-out.
    size_t wait_for_lines_of(const std::string& request_line, size_t from) {
        const size_t dispatched =
            session.wait_for_stdout(request_line, from, std::chrono::seconds(2));
        if (dispatched == std::string::npos) {
            return dispatched;
        }
        return session.wait_for_stdout("rFsi search ret ", dispatched, std::chrono::seconds(2));
    }
};

peer::bytes numbered_bytes(size_t count) {
    peer::bytes out(count);
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(i * 31 + i / 256);
    }
    return out;
}

// The file as the daemon's own root holds it.
std::string file_inside(sandbox::daemon_session& session, const std::string& path) {
    return inside_text(session, [path] {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    });
}

TEST(Handles, AFileLargerThanAPacketGoesThereAndBackThroughOneDescriptor) {
    conversation talk;
    const std::string path = "/cache/ufs/round.bin";
    const peer::bytes content = numbered_bytes(3 * RFS_MAX_PACKET_DATA + 500);

    const int32_t fd = talk.client.open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < content.size(); at += RFS_MAX_PACKET_DATA) {
        const size_t count = std::min<size_t>(RFS_MAX_PACKET_DATA, content.size() - at);
        const auto written = talk.client.write(fd, content.data() + at, count);
        ASSERT_TRUE(written.ok());
        ASSERT_EQ(written.value, static_cast<int32_t>(count));
    }
    EXPECT_EQ(talk.client.fsize(fd).value, static_cast<int32_t>(content.size()));

    // Back from the start, asking for "everything" each time: the service caps
    // the count at one packet's data.
    ASSERT_EQ(talk.client.lseek(fd, 0, SEEK_SET).value, 0);
    peer::bytes back;
    for (;;) {
        const auto chunk = talk.client.read(fd, 0xFFFFFFFF);
        ASSERT_TRUE(chunk.ok());
        ASSERT_LE(chunk.value.size(), RFS_MAX_PACKET_DATA);
        if (chunk.value.empty()) {
            break;
        }
        back.insert(back.end(), chunk.value.begin(), chunk.value.end());
    }
    EXPECT_EQ(back, content);

    // A refused seek leaves the position where it was.
    const auto before_start = talk.client.lseek(fd, -1, SEEK_SET);
    EXPECT_FALSE(before_start.ok());
    EXPECT_EQ(before_start.value, 0);
    EXPECT_EQ(talk.client.lseek(fd, 0, SEEK_CUR).value, static_cast<int32_t>(content.size()));

    EXPECT_TRUE(talk.client.flush(fd).ok());
    EXPECT_TRUE(talk.client.close(fd).ok());
    EXPECT_FALSE(talk.client.close(fd).ok());
    EXPECT_EQ(file_inside(talk.session, path), std::string(content.begin(), content.end()));
}

TEST(Handles, TheTwentyFirstOpenIsReportedAndItsDescriptorStillServes) {
    conversation talk;
    const std::string path = "/cache/ufs/many";
    std::vector<int32_t> held;
    held.push_back(talk.client.open(path, O_RDWR | O_CREAT, 0600));
    for (int i = 1; i < RFS_HANDLE_SLOTS; ++i) {
        held.push_back(talk.client.open(path, O_RDWR, 0));
    }
    for (int32_t fd : held) {
        ASSERT_GE(fd, 0);
    }
    const size_t from = talk.log_size();
    ASSERT_EQ(talk.session.stdout_text().find("opened too much file"), std::string::npos);

    const int32_t extra = talk.client.open(path, O_RDWR, 0);
    ASSERT_GE(extra, 0);
    // The reply is out before the loop's line: wait for the line. (Its "\r"
    // follows with the next output: the daemon's stdout is line-buffered.)
    EXPECT_NE(
        talk.session.wait_for_stdout("req open cmd\n\ropened too much file \n\rrFsi search ret 0\n",
                                     from, std::chrono::seconds(2)),
        std::string::npos)
        << shown(talk.log_since(from));

    EXPECT_EQ(talk.client.write(extra, peer::bytes{'t', 'a', 'i', 'l'}).value, 4);
    EXPECT_EQ(talk.client.lseek(extra, 1, SEEK_SET).value, 1);
    EXPECT_EQ(talk.client.read(extra, 10).value, (peer::bytes{'a', 'i', 'l'}));
    EXPECT_TRUE(talk.client.close(extra).ok());

    // A freed slot takes the next open without complaint.
    EXPECT_TRUE(talk.client.close(held.back()).ok());
    const size_t after_close = talk.log_size();
    held.back() = talk.client.open(path, O_RDONLY, 0);
    EXPECT_GE(held.back(), 0);
    const size_t done = talk.wait_for_lines_of("req open cmd\n\r", after_close);
    ASSERT_NE(done, std::string::npos);
    EXPECT_EQ(
        talk.log_since(after_close).substr(0, done - after_close).find("opened too much file"),
        std::string::npos);
    for (int32_t fd : held) {
        EXPECT_TRUE(talk.client.close(fd).ok()) << fd;
    }
}

// Without the check, closing the channel's number ends the daemon (its next
// wait fails), writing to 1 lands in its log, and a stale number can take a
// listing's directory stream from under the walk.
TEST(Handles, NumbersNeverGivenToTheClientTouchNothingOfTheDaemon) {
    conversation talk;
    ASSERT_TRUE(talk.client.mkdir("/cache/ufs/walk").ok());
    for (const char* name : {"/cache/ufs/walk/one", "/cache/ufs/walk/two"}) {
        const int32_t fd = talk.client.open(name, O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(talk.client.close(fd).ok());
    }
    std::this_thread::sleep_for(peer::LIST_WALK_SETTLE);

    // A walk in progress: its directory stream is open inside the daemon.
    const auto started = std::chrono::steady_clock::now();
    const auto first = talk.client.list_next("/cache/ufs/walk");
    ASSERT_TRUE(first.ok());
    ASSERT_FALSE(first.value.end_of_walk());

    // No descriptor is open for the client now: every small number is the
    // daemon's own (standard streams, channel, listing stream) or closed.
    // Close is the one command that could take the stream: it goes first,
    // inside the walk's 1000 ms idle limit.
    constexpr int32_t PROBED = 12;
    for (int32_t fd = 0; fd < PROBED; ++fd) {
        EXPECT_FALSE(talk.client.close(fd).ok()) << fd;
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_LT(elapsed, std::chrono::milliseconds(900)) << "too slow to keep the walk alive";
    const auto second = talk.client.list_next("/cache/ufs/walk");
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second.value.end_of_walk());
    EXPECT_NE(second.value.name, first.value.name);

    const size_t from = talk.log_size();
    for (int32_t fd = 0; fd < PROBED; ++fd) {
        SCOPED_TRACE(fd);
        const auto written = talk.client.write(fd, peer::bytes{'z', 'z'});
        EXPECT_FALSE(written.ok());
        EXPECT_EQ(written.value, -1);
        EXPECT_FALSE(talk.client.read(fd, 16).ok());
        EXPECT_FALSE(talk.client.lseek(fd, 0, SEEK_END).ok());
        EXPECT_FALSE(talk.client.fsize(fd).ok());
        EXPECT_FALSE(talk.client.ftrunc(fd, 0).ok());
        EXPECT_FALSE(talk.client.flush(fd).ok());
    }
    EXPECT_TRUE(talk.session.running());
    ASSERT_NE(
        talk.wait_for_lines_of("fd " + std::to_string(PROBED - 1) + ", req flush cmd\n\r", from),
        std::string::npos);
    EXPECT_EQ(talk.log_since(from).find("zz"), std::string::npos);

    // And the daemon still hands out descriptors.
    const int32_t fd = talk.client.open("/cache/ufs/walk/one", O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(talk.client.close(fd).ok());
}

// The daemon records descriptors below 1024 only. Started with a higher
// limit on open descriptors, it must still refuse the open that would go
// beyond the record before the open creates or truncates anything.
TEST(Handles, AnOpenBeyondTheDescriptorRecordCreatesAndTruncatesNothing) {
    rlimit inherited{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &inherited), 0);
    rlimit raised = inherited;
    raised.rlim_cur = std::min<rlim_t>(inherited.rlim_max, 4096);
    if (raised.rlim_cur <= 1024) {
        GTEST_SKIP() << "the hard limit allows no more than 1024 descriptors here";
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    conversation talk; // the daemon inherits the raised limit
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &inherited), 0);

    const int32_t kept = talk.client.open("/cache/ufs/kept", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(kept, 0);
    ASSERT_TRUE(talk.client.write(kept, peer::bytes{'k', 'e', 'p', 't'}).ok());
    ASSERT_TRUE(talk.client.close(kept).ok());

    std::string refused;
    int opened = 0;
    for (int i = 0; i < 1100 && refused.empty(); ++i) {
        const std::string path = "/cache/ufs/open-" + std::to_string(i);
        if (talk.client.open(path, O_WRONLY | O_CREAT, 0600) < 0) {
            refused = path;
        } else {
            ++opened;
        }
    }
    ASSERT_FALSE(refused.empty()) << "1100 opens all succeeded";
    EXPECT_GT(opened, 1000);
    EXPECT_EQ(talk.client.open("/cache/ufs/kept", O_WRONLY | O_TRUNC, 0), -1);
    EXPECT_EQ(inside_text(talk.session,
                          [&refused] {
                              struct stat st {};
                              return std::string(stat(refused.c_str(), &st) == 0 ? "made"
                                                                                 : "not made");
                          }),
              "not made");
    EXPECT_EQ(file_inside(talk.session, "/cache/ufs/kept"), "kept");
}

} // namespace
