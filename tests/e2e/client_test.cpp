// SPDX-License-Identifier: MIT
// The C client (client/) against the real daemon in its throw-away root, over
// a transport of the kind a port writes: three callbacks on the channel.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_client.h"
#include "sandbox/daemon_session.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;

// The channel's pty master as a client transport. While it waits it keeps
// the daemon's log read: once that pty fills, the daemon would block in
// printf before it replies.
struct pty_link {
    sandbox::daemon_session* session;
    bool clocked = true;
};

int32_t link_write(void* user, const uint8_t* bytes, size_t count) {
    auto* link = static_cast<pty_link*>(user);
    const ssize_t put = write(link->session->channel(), bytes, count);
    return put < 0 ? -1 : static_cast<int32_t>(put);
}

int32_t link_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    auto* link = static_cast<pty_link*>(user);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        link->session->stdout_text();
        pollfd wait{link->session->channel(), POLLIN, 0};
        const int ready = poll(&wait, 1, timeout_ms == 0 ? 0 : 20);
        if (ready > 0 && (wait.revents & POLLIN) != 0) {
            const ssize_t got = read(link->session->channel(), buffer, room);
            if (got > 0) {
                return static_cast<int32_t>(got);
            }
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                return -1;
            }
        } else if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return 0;
        }
    }
}

uint32_t link_now(void*) {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

struct client_talk {
    sandbox::daemon_session session{e2e::daemon_options()};
    pty_link link{&session};
    rfs_client client{};

    explicit client_talk(bool clocked = true) {
        link.clocked = clocked;
        const rfs_transport transport{&link, link_write, link_read, clocked ? link_now : nullptr,
                                      0,     nullptr,    nullptr};
        rfs_init(&client, &transport);
        rfs_assume_fresh_link(&client); // a daemon just started: its channel is fresh
    }
    std::string log_since(size_t from) { return session.stdout_text().substr(from); }
};

std::string text_of(const uint8_t* bytes, size_t count) {
    return std::string(reinterpret_cast<const char*>(bytes), count);
}

// One conversation through all seventeen commands, each answered as the
// protocol says; the results are checked against the tree the daemon sees.
TEST(CClient, EveryCommandAgainstTheDaemon) {
    client_talk talk;
    rfs_client* c = &talk.client;

    ASSERT_EQ(rfs_mkdir(c, "/cache/ufs/box"), RFS_OK);
    ASSERT_EQ(rfs_mkdir(c, "/cache/ufs/box"), RFS_FAILED) << "it exists now";

    int32_t fd = -1;
    ASSERT_EQ(rfs_open(c, "/cache/ufs/box/a.txt", RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC,
                       0644, &fd),
              RFS_OK);
    ASSERT_GE(fd, 0);
    int32_t value = -7;
    const char hello[] = "hello, board";
    ASSERT_EQ(rfs_write(c, fd, reinterpret_cast<const uint8_t*>(hello), strlen(hello), &value),
              RFS_OK);
    EXPECT_EQ(value, static_cast<int32_t>(strlen(hello)));
    ASSERT_EQ(rfs_fsize(c, fd, &value), RFS_OK);
    EXPECT_EQ(value, 12);
    ASSERT_EQ(rfs_lseek(c, fd, 7, RFS_WHENCE_SET, &value), RFS_OK);
    EXPECT_EQ(value, 7);
    uint8_t got[RFS_MAX_PACKET_DATA];
    uint32_t count = 0;
    ASSERT_EQ(rfs_read(c, fd, got, sizeof got, &count), RFS_OK);
    EXPECT_EQ(text_of(got, count), "board");
    ASSERT_EQ(rfs_read(c, fd, got, sizeof got, &count), RFS_OK);
    EXPECT_EQ(count, 0u) << "the end of the file";
    ASSERT_EQ(rfs_ftrunc(c, fd, 5), RFS_OK);
    ASSERT_EQ(rfs_flush(c, fd), RFS_OK);
    ASSERT_EQ(rfs_close(c, fd), RFS_OK);
    EXPECT_EQ(rfs_close(c, fd), RFS_FAILED) << "closed already";

    ASSERT_EQ(rfs_path_fsize(c, "/cache/ufs/box/a.txt", &value), RFS_OK);
    EXPECT_EQ(value, 5);
    rfs_stat_record status{};
    ASSERT_EQ(rfs_stat(c, "/cache/ufs/box/a.txt", &status), RFS_OK);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.mode & 0170000u, 0100000u) << "a regular file";
    rfs_statfs_record stats{};
    ASSERT_EQ(rfs_statfs(c, "/cache/ufs", &stats), RFS_OK);
    EXPECT_EQ(stats.type, 0x01021994u) << "the root is a tmpfs";
    EXPECT_GT(stats.bsize, 0u);
    ASSERT_EQ(rfs_find(c, "/cache/ufs/box/a.txt"), RFS_OK);
    ASSERT_EQ(rfs_move(c, "/cache/ufs/box/a.txt", "/cache/ufs/box/b.txt"), RFS_OK);
    EXPECT_EQ(rfs_find(c, "/cache/ufs/box/a.txt"), RFS_FAILED);

    rfs_path directory{};
    ASSERT_EQ(rfs_chdir(c, "box", &directory), RFS_OK);
    EXPECT_STREQ(directory.text, "/cache/ufs/box/");
    ASSERT_EQ(rfs_find(c, "b.txt"), RFS_OK) << "relative to the new working directory";

    rfs_list_walk walk{};
    rfs_list_entry entry{};
    std::vector<std::string> names;
    ASSERT_EQ(rfs_list_begin(c, &walk, "/cache/ufs/box"), RFS_OK);
    while (rfs_list_next(c, &walk, &entry) == RFS_OK && entry.name_length != 0) {
        names.push_back(entry.name);
        EXPECT_EQ(entry.size, 5u);
    }
    EXPECT_EQ(names, std::vector<std::string>{"b.txt"});
    EXPECT_TRUE(walk.finished);

    ASSERT_EQ(rfs_remove(c, "/cache/ufs/box/*"), RFS_OK);
    EXPECT_EQ(rfs_find(c, "/cache/ufs/box/b.txt"), RFS_FAILED);
    EXPECT_EQ(rfs_find(c, "/cache/ufs/box"), RFS_OK) << "remove empties a directory, keeps it";
}

// The service's failures come back as RFS_FAILED with their failure values;
// what the client itself refuses never reaches the channel.
TEST(CClient, FailuresAndRefusals) {
    client_talk talk;
    rfs_client* c = &talk.client;
    int32_t fd = 123;
    EXPECT_EQ(rfs_open(c, "/cache/ufs/none", RFS_OPEN_RDONLY, 0, &fd), RFS_FAILED);
    EXPECT_EQ(fd, RFS_OPEN_FAILED);
    int32_t value = 1;
    EXPECT_EQ(rfs_fsize(c, 9, &value), RFS_FAILED) << "9 was never opened for the client";
    EXPECT_EQ(value, 0);
    EXPECT_EQ(rfs_path_fsize(c, "nothing", &value), RFS_FAILED);
    EXPECT_EQ(value, -1);
    rfs_stat_record status{};
    status.size = 99;
    EXPECT_EQ(rfs_stat(c, "/cache/ufs/nothing", &status), RFS_FAILED);
    EXPECT_EQ(status.size, 0u) << "the zero record";
    rfs_path directory{};
    EXPECT_EQ(rfs_chdir(c, "/cache/ufs/nothing", &directory), RFS_FAILED);
    EXPECT_STREQ(directory.text, "/cache/ufs/nothing");
    EXPECT_EQ(rfs_find(c, std::string(129, 'x').c_str()), RFS_FAILED) << "the service judges";

    // Between two finds of missing paths the log shows nothing else.
    const size_t from = talk.session.stdout_text().size();
    EXPECT_EQ(rfs_find(c, "/cache/ufs/before"), RFS_FAILED);
    const std::vector<uint8_t> too_much(RFS_MAX_PACKET_DATA + 1, 'x');
    EXPECT_EQ(rfs_write(c, 5, too_much.data(), too_much.size(), &value), RFS_TOO_LONG);
    EXPECT_EQ(rfs_find(c, std::string(RFS_MAX_PACKET_DATA + 1, 'x').c_str()), RFS_TOO_LONG);
    EXPECT_EQ(rfs_open(c, std::string(RFS_MAX_PACKET_DATA - 9, 'x').c_str(), 0, 0, &fd),
              RFS_TOO_LONG);
    EXPECT_EQ(rfs_find(c, nullptr), RFS_BAD_ARGUMENT);
    EXPECT_EQ(rfs_find(c, "/cache/ufs/after"), RFS_FAILED);
    ASSERT_NE(talk.session.wait_for_stdout("after not found\n\rrFsi search ret 0\n", from, 2s),
              std::string::npos)
        << e2e::shown(talk.log_since(from));
    const std::string lines = talk.log_since(from);
    const std::string before = "before not found\n\rrFsi search ret 0\n\r";
    const size_t gap = lines.find(before) + before.size();
    EXPECT_EQ(lines.substr(gap, lines.find("file: /cache/ufs/after") - gap),
              "rFs svc got frame, resp\n\rfdpos " + std::to_string(rfs_take_tag(c) - 1) +
                  ", req find cmd\n\r")
        << "nothing was sent for the refused calls";

    // A read whose data is not 4 bytes is acknowledged and never answered.
    const uint8_t three[3] = {1, 2, 3};
    rfs_set_timeout(c, 300);
    EXPECT_EQ(rfs_request(c, RFS_CMD_READ, 7, three, sizeof three, true), RFS_POSITION_UNKNOWN);
    EXPECT_EQ(rfs_request(c, RFS_CMD_READ, 7, three, sizeof three, false), RFS_OK);
    EXPECT_EQ(rfs_request(c, RFS_CMD_FIND, 1, three, sizeof three, false), RFS_UNEXPECTED_REPLY);
}

// Path commands carry tags through all 256 values; each reply echoes its
// own, sign-extended, or the client would report RFS_BAD_FD.
TEST(CClient, TagsRunThroughAllByteValues) {
    client_talk talk;
    rfs_set_next_tag(&talk.client, 250);
    for (int i = 0; i < 260; ++i) {
        ASSERT_EQ(rfs_find(&talk.client, "/cache/ufs"), RFS_OK) << i;
    }
    EXPECT_EQ(rfs_take_tag(&talk.client), (250 + 260) % 256);
}

// The walk keeps to the idle rule: a step later than the limit is refused
// (the service would start again), a new walk of the same text starts from
// the first entry, and an unfinished walk is ended before one starts anew.
TEST(CClient, ListWalkAcrossTheIdleLimit) {
    client_talk talk;
    rfs_client* c = &talk.client;
    for (const char* name : {"/cache/ufs/w/1", "/cache/ufs/w/2", "/cache/ufs/w/3"}) {
        int32_t fd = -1;
        ASSERT_EQ(rfs_open(c, name, RFS_OPEN_WRONLY | RFS_OPEN_CREAT, 0644, &fd), RFS_FAILED)
            << "no directory yet";
    }
    ASSERT_EQ(rfs_mkdir(c, "/cache/ufs/w"), RFS_OK);
    for (const char* name : {"/cache/ufs/w/1", "/cache/ufs/w/2", "/cache/ufs/w/3"}) {
        int32_t fd = -1;
        ASSERT_EQ(rfs_open(c, name, RFS_OPEN_WRONLY | RFS_OPEN_CREAT, 0644, &fd), RFS_OK);
        ASSERT_EQ(rfs_close(c, fd), RFS_OK);
    }
    rfs_list_walk walk{};
    rfs_list_entry first{};
    rfs_list_entry entry{};
    ASSERT_EQ(rfs_list_begin(c, &walk, "/cache/ufs/w"), RFS_OK);
    ASSERT_EQ(rfs_list_next(c, &walk, &first), RFS_OK);
    ASSERT_NE(first.name_length, 0u);

    // Begun again at once: the unfinished walk is ended first, so the new one
    // starts from the first entry rather than continuing.
    size_t from = talk.session.stdout_text().size();
    ASSERT_EQ(rfs_list_begin(c, &walk, "/cache/ufs/w"), RFS_OK);
    ASSERT_EQ(rfs_list_next(c, &walk, &entry), RFS_OK);
    EXPECT_STREQ(entry.name, first.name);
    EXPECT_NE(talk.session.wait_for_stdout("new list: /\n\rls :", from, 2s), std::string::npos);
    EXPECT_NE(talk.session.wait_for_stdout("new list: /cache/ufs/w\n\r", from, 2s),
              std::string::npos);

    std::this_thread::sleep_for(std::chrono::milliseconds(RFS_LIST_IDLE_MS + 50));
    from = talk.session.stdout_text().size();
    EXPECT_EQ(rfs_list_next(c, &walk, &entry), RFS_WALK_EXPIRED);
    EXPECT_EQ(talk.session.wait_for_stdout("rFsi", from, 200ms), std::string::npos)
        << "an expired step is not sent";

    // Begun after the limit: no extra request, the service starts afresh.
    from = talk.session.stdout_text().size();
    ASSERT_EQ(rfs_list_begin(c, &walk, "/cache/ufs/w"), RFS_OK);
    std::vector<std::string> names;
    int result;
    while ((result = rfs_list_next(c, &walk, &entry)) == RFS_OK && entry.name_length != 0) {
        names.emplace_back(entry.name);
    }
    ASSERT_EQ(result, RFS_OK);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(names.front(), first.name);
    ASSERT_NE(talk.session.wait_for_stdout("readdir end\n\r", from, 2s), std::string::npos);
    const std::string lines = talk.log_since(from);
    EXPECT_EQ(lines.find("new list: /\n\r"), std::string::npos);
    EXPECT_NE(lines.find("time too long befor last list\n\r"), std::string::npos);
}

// Paths under /media/sdcard/ are refused until a card is mounted there.
TEST(CClient, TheCardGuard) {
    client_talk talk;
    rfs_client* c = &talk.client;
    const size_t from = talk.session.stdout_text().size();
    EXPECT_EQ(rfs_mkdir(c, "/media/sdcard/photos"), RFS_FAILED);
    EXPECT_NE(talk.session.wait_for_stdout("sd card not insert!!!\n\r", from, 2s),
              std::string::npos);
    talk.session.insert_card();
    EXPECT_EQ(rfs_mkdir(c, "/media/sdcard/photos"), RFS_OK);
    EXPECT_EQ(rfs_find(c, "/media/sdcard/photos"), RFS_OK);
}

// Without a clock the client works the same; the time-out bounds each wait.
TEST(CClient, WithoutAClock) {
    client_talk talk(false);
    rfs_client* c = &talk.client;
    EXPECT_EQ(rfs_find(c, "/cache/ufs"), RFS_OK);
    rfs_list_walk walk{};
    rfs_list_entry entry{};
    ASSERT_EQ(rfs_list_begin(c, &walk, "/cache"), RFS_OK);
    ASSERT_EQ(rfs_list_next(c, &walk, &entry), RFS_OK);
    EXPECT_STREQ(entry.name, "ufs");
    rfs_set_timeout(c, 200);
    const uint8_t three[3] = {1, 2, 3};
    EXPECT_EQ(rfs_request(c, RFS_CMD_READ, 7, three, sizeof three, true), RFS_POSITION_UNKNOWN);
}

// The non-blocking mode: a builder starts the exchange, rfs_poll steps it
// without waiting (or the port feeds what it received itself), a decoder
// takes the reply. The blocking calls are the same three in one.
TEST(CClientNonBlocking, StartPollFeedDecode) {
    client_talk talk;
    rfs_client* c = &talk.client;
    const auto run = [&](int result) {
        for (int polls = 0; result == RFS_MORE && polls < 20000; ++polls) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            result = rfs_poll(c);
        }
        return result;
    };
    int32_t fd = -1;
    ASSERT_EQ(
        rfs_decode_open(c,
                        run(rfs_start_open(c, "/cache/ufs/nb.txt",
                                           RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC, 0644)),
                        &fd),
        RFS_OK);
    const uint8_t text[] = "superloop";
    int32_t written = -1;
    ASSERT_EQ(rfs_decode_value(c, run(rfs_start_write(c, fd, text, 9)), &written), RFS_OK);
    EXPECT_EQ(written, 9);
    int32_t position = -1;
    ASSERT_EQ(rfs_decode_value(c, run(rfs_start_lseek(c, fd, 5, RFS_WHENCE_SET)), &position),
              RFS_OK);
    EXPECT_EQ(position, 5);

    // A port that takes the bytes itself (its read callback gives none) and
    // feeds them in.
    int result = rfs_start_read(c, fd, 100);
    ASSERT_EQ(result, RFS_MORE);
    uint8_t received[64];
    for (int rounds = 0; result == RFS_MORE && rounds < 20000; ++rounds) {
        result = rfs_poll(c); // sends; reads whatever the pty has too
        pollfd wait{talk.session.channel(), POLLIN, 0};
        if (result == RFS_MORE && poll(&wait, 1, 1) > 0) {
            const ssize_t got = read(talk.session.channel(), received, sizeof received);
            if (got > 0) {
                result = rfs_feed(c, received, static_cast<size_t>(got));
            }
        }
    }
    uint8_t out[100];
    uint32_t count = 0;
    ASSERT_EQ(rfs_decode_read(c, result, out, sizeof out, &count), RFS_OK);
    EXPECT_EQ(text_of(out, count), "loop");
    EXPECT_EQ(rfs_poll(c), RFS_OK) << "the last result, until the next builder";

    // A refusal ends the exchange before anything is sent; the decoder
    // passes it on.
    EXPECT_EQ(rfs_start_path(c, RFS_CMD_FIND, nullptr), RFS_BAD_ARGUMENT);
    EXPECT_EQ(rfs_decode_status(c, RFS_BAD_ARGUMENT), RFS_BAD_ARGUMENT);
    EXPECT_EQ(rfs_poll(c), RFS_BAD_ARGUMENT);
    // A decoder given RFS_MORE runs the exchange to its end itself.
    EXPECT_EQ(rfs_decode_status(c, rfs_start_descriptor(c, RFS_CMD_CLOSE, fd)), RFS_OK);
}

// The lock hooks: taken by each builder and released by each decoder, also
// when the call is refused; never taken twice.
struct lock_count {
    pty_link* link;
    int depth = 0;
    int taken = 0;
    int nested = 0;
};

TEST(CClientLocking, EveryCallTakesAndReleasesTheLock) {
    sandbox::daemon_session session{e2e::daemon_options()};
    pty_link link{&session};
    lock_count lock{&link};
    const auto lock_hook = [](void* user) {
        auto* count = static_cast<lock_count*>(user);
        count->nested += count->depth > 0 ? 1 : 0;
        ++count->depth;
        ++count->taken;
    };
    const auto unlock_hook = [](void* user) { --static_cast<lock_count*>(user)->depth; };
    const auto write_hook = [](void* user, const uint8_t* bytes, size_t count) {
        return link_write(static_cast<lock_count*>(user)->link, bytes, count);
    };
    const auto read_hook = [](void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
        return link_read(static_cast<lock_count*>(user)->link, buffer, room, timeout_ms);
    };
    const rfs_transport transport{&lock, write_hook, read_hook,  link_now,
                                  0,     lock_hook,  unlock_hook};
    rfs_client client{};
    ASSERT_EQ(rfs_init(&client, &transport), RFS_OK);
    EXPECT_EQ(rfs_mkdir(&client, "/cache/ufs/locked"), RFS_OK);
    EXPECT_EQ(rfs_find(&client, "/cache/ufs/locked"), RFS_OK);
    const std::string too_long(RFS_MAX_PACKET_DATA + 1, 'x');
    EXPECT_EQ(rfs_find(&client, too_long.c_str()), RFS_TOO_LONG);
    rfs_list_walk walk{};
    rfs_list_entry entry{};
    ASSERT_EQ(rfs_list_begin(&client, &walk, "/cache/ufs"), RFS_OK);
    while (rfs_list_next(&client, &walk, &entry) == RFS_OK && entry.name_length != 0) {
    }
    EXPECT_EQ(lock.depth, 0);
    EXPECT_EQ(lock.nested, 0);
    EXPECT_GE(lock.taken, 4);
    ASSERT_EQ(rfs_start_path(&client, RFS_CMD_FIND, "/cache"), RFS_MORE);
    EXPECT_EQ(lock.depth, 1) << "held from the builder";
    EXPECT_EQ(rfs_decode_status(&client, RFS_MORE), RFS_OK);
    EXPECT_EQ(lock.depth, 0) << "to the decoder";
}

} // namespace
