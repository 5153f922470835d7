// SPDX-License-Identifier: MIT
// The C client (client/) on a link that is not clean: a scripted transport
// over the daemon's channel holds back, paces, drops and adds bytes, and may
// have a clock that stands still. Each test shows one way a real link goes
// wrong, against the real daemon in its throw-away root.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_client.h"
#include "sandbox/daemon_session.h"
#include "tests/e2e/e2e_support.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The daemon's channel, with what a faulty link does to it. Bytes from the
// daemon are queued with the time they may be delivered, in order (a link
// that delays one byte delays every later one too).
struct scripted_link {
    sandbox::daemon_session* session = nullptr;
    std::deque<std::pair<clock_type::time_point, uint8_t>> inbound;
    clock_type::time_point last_release{};
    std::chrono::milliseconds hold{0};       // added to every byte arriving now
    uint32_t paced_bytes_per_second = 0;     // 0: delivered as they come
    size_t drop_written = 0;                 // the next bytes written are lost
    std::map<size_t, int> next_write_spoilt; // offset in the next write: its new byte, or -1: lost
    bool zero_writes = false;                // every other write takes nothing
    bool took_nothing_last = false;
    std::vector<uint8_t> inject;     // delivered before the next bytes that come
    size_t drop_arriving = SIZE_MAX; // that many bytes from now, one is lost
    unsigned lose_one_in = 0;        // each byte each way lost with this odds
    unsigned random = 12345;
    bool frozen_clock = false;
    bool broken = false; // every read fails: ends a call that would not
    int writes = 0;
    size_t zeros_written = 0; // bytes of writes that were zeros alone: the flushes
    int waits_asked = 0;      // reads asked to wait (a timeout_ms above 0)

    bool lost() {
        random = random * 1103515245u + 12345u;
        return lose_one_in != 0 && (random >> 8) % lose_one_in == 0;
    }

    void pump() {
        if (session == nullptr) {
            return;
        }
        session->stdout_text(); // keep the daemon's log pty drained
        uint8_t chunk[512];
        for (;;) {
            pollfd wait{session->channel(), POLLIN, 0};
            if (poll(&wait, 1, 0) <= 0 || (wait.revents & POLLIN) == 0) {
                return;
            }
            const ssize_t got = ::read(session->channel(), chunk, sizeof chunk);
            if (got <= 0) {
                return;
            }
            const auto arrived = clock_type::now();
            for (const uint8_t byte : inject) {
                inbound.emplace_back(arrived, byte);
            }
            inject.clear();
            for (ssize_t i = 0; i < got; ++i) {
                if ((drop_arriving != SIZE_MAX && drop_arriving-- == 0) || lost()) {
                    continue;
                }
                auto release = arrived + hold;
                if (paced_bytes_per_second != 0) {
                    release = std::max(
                        release,
                        last_release + std::chrono::microseconds(1000000 / paced_bytes_per_second));
                }
                release = std::max(release, last_release);
                last_release = release;
                inbound.emplace_back(release, chunk[i]);
            }
        }
    }
};

int32_t scripted_write(void* user, const uint8_t* bytes, size_t count) {
    auto* link = static_cast<scripted_link*>(user);
    ++link->writes;
    if (std::all_of(bytes, bytes + count, [](uint8_t byte) { return byte == 0; })) {
        link->zeros_written += count;
    }
    if (link->zero_writes) {
        link->took_nothing_last = !link->took_nothing_last;
        if (link->took_nothing_last) {
            return 0; // the transmitter is full: try again
        }
    }
    size_t lost = std::min(count, link->drop_written);
    link->drop_written -= lost;
    if (lost == count || link->session == nullptr) {
        return static_cast<int32_t>(count);
    }
    // What a lossy line lets through of the rest, in one write (the daemon
    // takes a frame from one read).
    std::vector<uint8_t> through;
    for (size_t i = lost; i < count; ++i) {
        const auto spoilt = link->next_write_spoilt.find(i);
        if (spoilt == link->next_write_spoilt.end()) {
            if (!link->lost()) {
                through.push_back(bytes[i]);
            }
        } else if (spoilt->second >= 0) {
            through.push_back(static_cast<uint8_t>(spoilt->second));
        }
    }
    link->next_write_spoilt.clear();
    if (!through.empty() && ::write(link->session->channel(), through.data(), through.size()) < 0) {
        return -1;
    }
    return static_cast<int32_t>(count);
}

int32_t scripted_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    auto* link = static_cast<scripted_link*>(user);
    link->waits_asked += timeout_ms > 0 ? 1 : 0;
    const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (link->broken) {
            return -1;
        }
        link->pump();
        size_t given = 0;
        while (given < room && !link->inbound.empty() &&
               link->inbound.front().first <= clock_type::now()) {
            buffer[given++] = link->inbound.front().second;
            link->inbound.pop_front();
        }
        if (given > 0) {
            return static_cast<int32_t>(given);
        }
        if (clock_type::now() >= deadline) {
            return 0;
        }
        std::this_thread::sleep_for(1ms);
    }
}

uint32_t scripted_now(void* user) {
    if (static_cast<scripted_link*>(user)->frozen_clock) {
        return 4242;
    }
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now().time_since_epoch())
            .count());
}

struct link_talk {
    sandbox::daemon_session session{e2e::daemon_options()};
    scripted_link link;
    rfs_client client{};

    explicit link_talk(uint32_t link_bytes_per_second = 0) {
        link.session = &session;
        const rfs_transport transport{&link,        scripted_write,        scripted_read,
                                      scripted_now, link_bytes_per_second, nullptr,
                                      nullptr};
        EXPECT_EQ(rfs_init(&client, &transport), RFS_OK);
        rfs_assume_fresh_link(&client); // a daemon just started: its channel is fresh
    }
    // A file of `size` bytes whose byte i is i % 251, open for reading.
    int32_t open_pattern(const char* path, uint32_t size) {
        int32_t fd = -1;
        EXPECT_EQ(
            rfs_open(&client, path, RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC, 0644, &fd),
            RFS_OK);
        std::vector<uint8_t> data(size);
        for (uint32_t i = 0; i < size; ++i) {
            data[i] = static_cast<uint8_t>(i % 251);
        }
        for (uint32_t at = 0; at < size;) {
            const uint32_t piece = std::min<uint32_t>(RFS_MAX_PACKET_DATA, size - at);
            int32_t written = 0;
            EXPECT_EQ(rfs_write(&client, fd, data.data() + at, piece, &written), RFS_OK);
            at += piece;
        }
        int32_t position = -1;
        EXPECT_EQ(rfs_lseek(&client, fd, 0, RFS_WHENCE_SET, &position), RFS_OK);
        return fd;
    }
};

bool is_pattern(const uint8_t* bytes, uint32_t count, uint32_t from) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != static_cast<uint8_t>((from + i) % 251)) {
            return false;
        }
    }
    return true;
}

// A reply held back past the time-out: the call fails, and every later call
// back to back is answered rightly (none takes the late reply for its own).
TEST(CClientLink, ALateReplyShiftsNoLaterCall) {
    link_talk talk;
    rfs_client* c = &talk.client;
    rfs_set_timeout(c, 200);
    talk.link.hold = 700ms;
    EXPECT_EQ(rfs_find(c, "/cache/ufs"), RFS_NO_ACK);
    talk.link.hold = 0ms;
    rfs_set_timeout(c, RFS_DEFAULT_TIMEOUT_MS);
    int answered = 0;
    for (int call = 0; call < 10; ++call) {
        rfs_stat_record status{};
        const int result =
            call % 2 == 0 ? rfs_find(c, "/cache/ufs/missing") : rfs_stat(c, "/cache/ufs", &status);
        EXPECT_EQ(result, call % 2 == 0 ? RFS_FAILED : RFS_OK) << "call " << call;
        answered += result == RFS_OK || result == RFS_FAILED ? 1 : 0;
    }
    EXPECT_EQ(answered, 10);
}

// A read reply held back past the time-out carries no tag: the next read
// must not take it for its own (it would skip a whole chunk, reporting
// success).
TEST(CClientLink, ALateReadReplyIsNotTheNextReadsAnswer) {
    link_talk talk;
    rfs_client* c = &talk.client;
    const int32_t fd = talk.open_pattern("/cache/ufs/pattern.bin", 3000);
    rfs_set_timeout(c, 200);
    uint8_t chunk[1000];
    uint32_t got = 0;
    talk.link.hold = 700ms;
    EXPECT_EQ(rfs_read(c, fd, chunk, sizeof chunk, &got), RFS_POSITION_UNKNOWN);
    talk.link.hold = 0ms;
    rfs_set_timeout(c, RFS_DEFAULT_TIMEOUT_MS);
    // The first read did happen on the service: the file is at 1000 now.
    ASSERT_EQ(rfs_read(c, fd, chunk, sizeof chunk, &got), RFS_OK);
    ASSERT_EQ(got, 1000u);
    EXPECT_TRUE(is_pattern(chunk, got, 1000)) << "the bytes after the lost read's, not its own";
    int32_t position = -1;
    ASSERT_EQ(rfs_lseek(c, fd, 0, RFS_WHENCE_CUR, &position), RFS_OK);
    EXPECT_EQ(position, 2000);
}

// A write whose "OK" and reply come late: following docs/client.md's retry
// table (an unknown outcome is learned with lseek before anything is sent
// again) the data lands once.
TEST(CClientLink, ALateWriteAnswerIsNotWrittenTwice) {
    link_talk talk;
    rfs_client* c = &talk.client;
    int32_t fd = -1;
    ASSERT_EQ(rfs_open(c, "/cache/ufs/once.bin", RFS_OPEN_RDWR | RFS_OPEN_CREAT | RFS_OPEN_TRUNC,
                       0644, &fd),
              RFS_OK);
    std::vector<uint8_t> data(1000, 0x5A);
    rfs_set_timeout(c, 200);
    talk.link.hold = 700ms;
    int32_t written = 0;
    int result = rfs_write(c, fd, data.data(), data.size(), &written);
    talk.link.hold = 0ms;
    rfs_set_timeout(c, RFS_DEFAULT_TIMEOUT_MS);
    for (int attempt = 0; attempt < 3 && result != RFS_OK; ++attempt) {
        if (result == RFS_POSITION_UNKNOWN) {
            int32_t position = -1;
            ASSERT_EQ(rfs_lseek(c, fd, 0, RFS_WHENCE_CUR, &position), RFS_OK);
            if (position == static_cast<int32_t>(data.size())) {
                break; // it landed
            }
            ASSERT_EQ(rfs_lseek(c, fd, 0, RFS_WHENCE_SET, &position), RFS_OK);
        } else {
            ASSERT_TRUE(result == RFS_NO_ACK) << rfs_result_name(result) << ": sent again as is";
        }
        result = rfs_write(c, fd, data.data(), data.size(), &written);
    }
    ASSERT_EQ(rfs_close(c, fd), RFS_OK);
    int32_t size = -1;
    ASSERT_EQ(rfs_path_fsize(c, "/cache/ufs/once.bin", &size), RFS_OK);
    EXPECT_EQ(size, 1000);
}

// One exchange spoilt on the way: bytes added before the reply, a reply byte
// lost, a request byte lost (the service then waits for the rest of a frame
// and takes the next bytes for it). The call fails; the calls after it are
// all answered.
TEST(CClientLink, AfterASpoiltExchangeTheNextCallsAreAnswered) {
    struct row {
        const char* what;
        void (*spoil)(scripted_link&);
    } rows[] = {
        {"bytes added",
         [](scripted_link& l) {
             l.inject = {0x4F, 0x4B, 0xF5, 0x00};
         }},
        {"a reply byte lost", [](scripted_link& l) { l.drop_arriving = 9; }},
        {"a request byte lost", [](scripted_link& l) { l.drop_written = 1; }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        link_talk talk;
        rfs_client* c = &talk.client;
        rfs_set_timeout(c, 300);
        r.spoil(talk.link);
        const int spoilt = rfs_find(c, "/cache/ufs");
        EXPECT_TRUE(spoilt != RFS_OK && spoilt != RFS_FAILED) << rfs_result_name(spoilt);
        int answered = 0;
        for (int call = 0; call < 4; ++call) {
            const int result = rfs_find(c, call % 2 == 0 ? "/cache/ufs" : "/cache/ufs/none");
            answered += result == (call % 2 == 0 ? RFS_OK : RFS_FAILED) ? 1 : 0;
        }
        // (A request byte lost may cost the first fence too, the service
        // completing its cut frame with it: the flush after it and a second
        // fence still get the call through.)
        EXPECT_EQ(answered, 4);
        EXPECT_EQ(rfs_find(c, "/cache/ufs"), RFS_OK);
    }
}

// The non-blocking mode after a fault: the builder returns at once with
// nothing sent, and rfs_poll steps the fence (a late reply dropped before
// its answer), or the fence the service swallows, the flush, its quiet time
// and the fence again, then the request itself; the transport's read is
// never asked to wait, and the answers are the requests' own.
TEST(CClientLink, RecoveryRunsThroughPollWithoutWaiting) {
    struct row {
        const char* what;
        void (*spoil)(scripted_link&);
        int spoilt; // the failed call's result
        bool flushed;
    } rows[] = {
        {"a reply held past the time-out", [](scripted_link& l) { l.hold = 400ms; }, RFS_NO_ACK,
         false},
        {"a request byte lost: the service holds a cut frame",
         [](scripted_link& l) {
             l.next_write_spoilt = {{6, -1}};
         },
         RFS_NO_ACK, true},
        {"the request's length raised: 1494 declared",
         [](scripted_link& l) {
             l.next_write_spoilt = {{1, 0x05}, {2, 0xD6}};
         },
         RFS_NO_ACK, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        link_talk talk;
        rfs_client* c = &talk.client;
        const int32_t fd = talk.open_pattern("/cache/ufs/poll.bin", 3000);
        rfs_set_timeout(c, 250);
        r.spoil(talk.link);
        rfs_stat_record status{};
        EXPECT_EQ(rfs_stat(c, "/cache/ufs", &status), r.spoilt);
        talk.link.hold = 0ms;
        talk.link.waits_asked = 0;
        talk.link.zeros_written = 0;
        // A superloop: each call returns at once, the other work between.
        auto run = [&](int result) {
            const auto give_up = clock_type::now() + 30s;
            while (result == RFS_MORE && clock_type::now() < give_up) {
                std::this_thread::sleep_for(1ms);
                result = rfs_poll(c);
            }
            return result;
        };
        const int writes = talk.link.writes;
        int result = rfs_start_lseek(c, fd, 1000, RFS_WHENCE_SET);
        ASSERT_EQ(result, RFS_MORE);
        EXPECT_EQ(talk.link.writes, writes) << "nothing sent by the builder";
        int32_t position = -1;
        EXPECT_EQ(rfs_decode_value(c, run(result), &position), RFS_OK);
        EXPECT_EQ(position, 1000);
        EXPECT_EQ(talk.link.zeros_written >= RFS_MAX_FRAME_SIZE, r.flushed)
            << talk.link.zeros_written << " zeros written";
        uint8_t chunk[100];
        uint32_t got = 0;
        EXPECT_EQ(
            rfs_decode_read(c, run(rfs_start_read(c, fd, sizeof chunk)), chunk, sizeof chunk, &got),
            RFS_OK);
        EXPECT_EQ(got, sizeof chunk);
        EXPECT_TRUE(is_pattern(chunk, got, 1000)) << "the read's own bytes, from 1000";
        EXPECT_EQ(talk.link.waits_asked, 0) << "no read was asked to wait";
    }
}

// A request frame spoilt on the way so that the service holds it as pending
// and takes the bytes after it for its rest: with its length raised it waits
// for more than many small fences bring (each would be swallowed, and every
// call fail, until enough bytes had trickled in); with a byte lost the first
// fence overruns it and is lost with it. The core alone, no file layer: the
// very next call is answered, and every call after it.
TEST(CClientLink, AFrameThatDeclaresMoreThanComesCostsOnlyItsOwnCall) {
    struct row {
        const char* what;
        std::map<size_t, int> spoilt; // of the request frame "F5 00 12 F5 ..."
    } rows[] = {
        {"the length's high byte changed: 1298 declared, 18 sent", {{1, 0x05}}},
        {"the longest length declared: 1494", {{1, 0x05}, {2, 0xD6}}},
        {"a byte of the packet lost", {{6, -1}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        link_talk talk;
        rfs_client* c = &talk.client;
        rfs_set_timeout(c, 300);
        talk.link.next_write_spoilt = r.spoilt;
        EXPECT_EQ(rfs_find(c, "/cache/ufs"), RFS_NO_ACK);
        // Generous: the answer time is not what this test is about.
        rfs_set_timeout(c, 1000);
        EXPECT_EQ(rfs_find(c, "/cache/ufs"), RFS_OK) << "the first call after it";
        int answered = 0;
        for (int call = 0; call < 4; ++call) {
            rfs_stat_record status{};
            const int result =
                call % 2 == 0 ? rfs_find(c, "/cache/ufs/none") : rfs_stat(c, "/cache/ufs", &status);
            answered += result == (call % 2 == 0 ? RFS_FAILED : RFS_OK) ? 1 : 0;
        }
        EXPECT_EQ(answered, 4);
    }
}

// A link that loses bytes both ways and now and then holds a reply past the
// time-out: seeks to alternating positions, one request each. No answer is
// ever another request's (a late lseek reply taken for the next lseek
// would report the other position).
TEST(CClientLink, OnALossyLateLinkNoAnswerIsAnothers) {
    link_talk talk;
    rfs_client* c = &talk.client;
    const int32_t fd = talk.open_pattern("/cache/ufs/seek.bin", 100);
    rfs_set_timeout(c, 250);
    talk.link.lose_one_in = 400;
    int answered = 0;
    for (int i = 0; i < 80; ++i) {
        const int32_t wanted = i % 2 == 0 ? 10 : 77;
        talk.link.hold = i % 7 == 3 ? 400ms : 0ms;
        int32_t position = -1;
        if (rfs_lseek(c, fd, wanted, RFS_WHENCE_SET, &position) == RFS_OK) {
            ++answered;
            EXPECT_EQ(position, wanted) << "seek " << i;
        }
    }
    EXPECT_GT(answered, 40) << "most exchanges get through";
    EXPECT_LT(answered, 80) << "the link spoilt some";
    printf("lossy link: %d of 80 seeks answered\n", answered);
}

// A slow link: the largest reply takes longer on the line than the default
// time-out. With the link's rate stated, the time-out covers it; unknown (0),
// the read times out as it always did.
TEST(CClientLink, TheTimeOutCoversTheLineTimeOfAStatedRate) {
    for (const uint32_t stated : {600u, 0u}) {
        SCOPED_TRACE(stated);
        link_talk talk(stated);
        rfs_client* c = &talk.client;
        const int32_t fd = talk.open_pattern("/cache/ufs/slow.bin", RFS_MAX_PACKET_DATA);
        talk.link.paced_bytes_per_second = 600;
        std::vector<uint8_t> chunk(RFS_MAX_PACKET_DATA);
        uint32_t got = 0;
        const int result = rfs_read(c, fd, chunk.data(), RFS_MAX_PACKET_DATA, &got);
        if (stated != 0) {
            ASSERT_EQ(result, RFS_OK);
            EXPECT_EQ(got, static_cast<uint32_t>(RFS_MAX_PACKET_DATA));
            EXPECT_TRUE(is_pattern(chunk.data(), got, 0));
        } else {
            EXPECT_EQ(result, RFS_POSITION_UNKNOWN);
        }
    }
}

// A walk begun inside another walk's loop takes the service's one cursor:
// the outer walk's next step says so instead of starting again unnoticed.
TEST(CClientLink, ANestedWalkLosesTheOuterOne) {
    link_talk talk;
    rfs_client* c = &talk.client;
    for (const char* dir : {"/cache/ufs/outer", "/cache/ufs/inner"}) {
        ASSERT_EQ(rfs_mkdir(c, dir), RFS_OK);
    }
    for (const char* name :
         {"/cache/ufs/outer/1", "/cache/ufs/outer/2", "/cache/ufs/outer/3", "/cache/ufs/inner/a"}) {
        int32_t fd = -1;
        ASSERT_EQ(rfs_open(c, name, RFS_OPEN_WRONLY | RFS_OPEN_CREAT, 0644, &fd), RFS_OK);
        ASSERT_EQ(rfs_close(c, fd), RFS_OK);
    }
    rfs_list_walk outer{};
    rfs_list_entry entry{};
    ASSERT_EQ(rfs_list_begin(c, &outer, "/cache/ufs/outer"), RFS_OK);
    int result = RFS_OK;
    int steps = 0;
    while (steps < 10 && (result = rfs_list_next(c, &outer, &entry)) == RFS_OK &&
           entry.name_length != 0) {
        ++steps;
        rfs_list_walk inner{};
        rfs_list_entry inner_entry{};
        ASSERT_EQ(rfs_list_begin(c, &inner, "/cache/ufs/inner"), RFS_OK);
        int inner_result;
        while ((inner_result = rfs_list_next(c, &inner, &inner_entry)) == RFS_OK &&
               inner_entry.name_length != 0) {
        }
        ASSERT_EQ(inner_result, RFS_OK);
    }
    EXPECT_EQ(steps, 1) << "one entry, then the walk is known lost";
    EXPECT_EQ(result, RFS_WALK_LOST);
}

// A port whose clock stands still (a timer never started) on a link that
// never answers: the call still ends, by the waits it made; and so does the
// next, whose fence goes unanswered, is followed by the flush and is sent
// again.
TEST(CClientLink, AFrozenClockOnASilentLinkEnds) {
    scripted_link silent;
    silent.frozen_clock = true;
    rfs_client client{};
    const rfs_transport transport{&silent, scripted_write, scripted_read, scripted_now,
                                  0,       nullptr,        nullptr};
    ASSERT_EQ(rfs_init(&client, &transport), RFS_OK);
    rfs_set_timeout(&client, 200);
    auto calls = std::async(std::launch::async, [&] {
        return std::make_pair(rfs_find(&client, "/cache/ufs"), rfs_find(&client, "/cache/ufs"));
    });
    const bool ended = calls.wait_for(60s) == std::future_status::ready;
    silent.broken = true; // (ends a call that did not)
    EXPECT_TRUE(ended) << "a call waits for ever";
    const auto results = calls.get();
    EXPECT_EQ(results.first, RFS_NO_ACK);
    EXPECT_EQ(results.second, RFS_NO_ACK) << "its fence unanswered";
    EXPECT_GE(silent.writes, 4) << "the request, a fence, the flush, a fence";
}

// "OK" and a reply frame as the service sends them.
std::vector<uint8_t> reply_bytes(uint8_t cmd, int32_t fd, int8_t status,
                                 const std::vector<uint8_t>& data) {
    std::vector<uint8_t> frame(RFS_MAX_FRAME_SIZE);
    rfs_packet_put_header(frame.data() + RFS_FRAME_HEAD_SIZE, RFS_KIND_FILE_PACKET,
                          rfs_reply_origin(cmd), cmd, status, fd);
    std::copy(data.begin(), data.end(),
              frame.begin() + RFS_FRAME_HEAD_SIZE + RFS_PACKET_HEADER_SIZE);
    frame.resize(
        rfs_frame_seal(frame.data(), static_cast<uint16_t>(RFS_PACKET_HEADER_SIZE + data.size())));
    frame.insert(frame.begin(), {'O', 'K'});
    return frame;
}

// A read's reply that the link repeats once the exchange ended (it carries
// the descriptor, no tag, and the next read asks as much): the next read is
// answered by its own reply, never by the copy.
TEST(CClientLink, ARepeatedReplyIsNotTheNextReadsAnswer) {
    link_talk talk;
    rfs_client* c = &talk.client;
    const int32_t fd = talk.open_pattern("/cache/ufs/repeated.bin", 3 * RFS_MAX_PACKET_DATA);
    std::vector<uint8_t> chunk(RFS_MAX_PACKET_DATA);
    for (uint32_t at = 0; at < 3u * RFS_MAX_PACKET_DATA; at += RFS_MAX_PACKET_DATA) {
        uint32_t got = 0;
        const int result = rfs_read(c, fd, chunk.data(), RFS_MAX_PACKET_DATA, &got);
        ASSERT_EQ(result, RFS_OK) << "at " << at << ": " << rfs_result_name(result);
        ASSERT_EQ(got, static_cast<uint32_t>(RFS_MAX_PACKET_DATA));
        EXPECT_TRUE(is_pattern(chunk.data(), got, at)) << "the bytes at " << at;
        // The link delivers this reply a second time.
        for (const uint8_t byte : reply_bytes(RFS_CMD_READ, fd, 0, chunk)) {
            talk.link.inbound.emplace_back(clock_type::now(), byte);
        }
    }
}

// A warm reset: the firmware starts again (a fresh context, rfs_init) while
// the link and the service stay up. What the earlier run left must not be
// taken: its walk, which the service would continue for the same text, and
// a reply it never read.
TEST(CClientLink, AFreshContextAfterAWarmResetStartsClean) {
    link_talk talk;
    rfs_client* before = &talk.client;
    ASSERT_EQ(rfs_mkdir(before, "/cache/ufs/logs"), RFS_OK);
    for (int i = 0; i < 10; ++i) {
        const std::string name = "/cache/ufs/logs/" + std::to_string(i);
        int32_t fd = -1;
        ASSERT_EQ(rfs_open(before, name.c_str(), RFS_OPEN_WRONLY | RFS_OPEN_CREAT, 0644, &fd),
                  RFS_OK);
        ASSERT_EQ(rfs_close(before, fd), RFS_OK);
    }
    // The earlier run: three steps of a walk, then a stat whose reply it
    // never reads (the reset came).
    rfs_list_walk walk{};
    rfs_list_entry entry{};
    ASSERT_EQ(rfs_list_begin(before, &walk, "/cache/ufs/logs"), RFS_OK);
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(rfs_list_next(before, &walk, &entry), RFS_OK);
    }
    ASSERT_EQ(rfs_start_path(before, RFS_CMD_STAT, "/cache/ufs/logs/0"), RFS_MORE);
    ASSERT_EQ(rfs_poll(before), RFS_MORE); // the request went out
    std::this_thread::sleep_for(100ms);

    rfs_client after{};
    const rfs_transport transport{&talk.link, scripted_write, scripted_read, scripted_now,
                                  0,          nullptr,        nullptr};
    ASSERT_EQ(rfs_init(&after, &transport), RFS_OK);
    // Its first request is answered by its own reply, not the stat's.
    rfs_stat_record record{};
    ASSERT_EQ(rfs_stat(&after, "/cache/ufs", &record), RFS_OK);
    EXPECT_EQ(record.mode & 0170000u, 0040000u) << "the directory's record";
    // Its first walk is whole.
    ASSERT_EQ(rfs_list_begin(&after, &walk, "/cache/ufs/logs"), RFS_OK);
    std::set<std::string> names;
    int result = RFS_OK;
    for (int step = 0; step < 20; ++step) {
        result = rfs_list_next(&after, &walk, &entry);
        if (result != RFS_OK || entry.name_length == 0) {
            break;
        }
        names.insert(entry.name);
    }
    EXPECT_EQ(result, RFS_OK) << rfs_result_name(result);
    EXPECT_EQ(names.size(), 10u) << "every entry, from the first";
}

// rfs_init checks the transport; a context it did not accept answers
// RFS_BAD_ARGUMENT, not a link fault.
TEST(CClientLink, InitChecksTheTransport) {
    const auto read = scripted_read;
    const auto write = scripted_write;
    const auto hook = [](void*) {};
    struct row {
        const char* what;
        rfs_transport transport;
        int expected;
    } rows[] = {
        {"complete", {nullptr, write, read, nullptr, 0, nullptr, nullptr}, RFS_OK},
        {"with both hooks", {nullptr, write, read, nullptr, 0, hook, hook}, RFS_OK},
        {"no read", {nullptr, write, nullptr, nullptr, 0, nullptr, nullptr}, RFS_BAD_ARGUMENT},
        {"no write", {nullptr, nullptr, read, nullptr, 0, nullptr, nullptr}, RFS_BAD_ARGUMENT},
        {"lock alone", {nullptr, write, read, nullptr, 0, hook, nullptr}, RFS_BAD_ARGUMENT},
        {"unlock alone", {nullptr, write, read, nullptr, 0, nullptr, hook}, RFS_BAD_ARGUMENT},
    };
    for (const row& r : rows) {
        rfs_client client{};
        EXPECT_EQ(rfs_init(&client, &r.transport), r.expected) << r.what;
        if (r.expected != RFS_OK) {
            EXPECT_EQ(rfs_find(&client, "/cache"), RFS_BAD_ARGUMENT) << r.what;
        }
    }
    rfs_client client{};
    EXPECT_EQ(rfs_init(&client, nullptr), RFS_BAD_ARGUMENT);
    EXPECT_EQ(rfs_init(nullptr, &rows[0].transport), RFS_BAD_ARGUMENT);

    // Never initialised: neither zeroed nor anything else is taken for ready.
    for (const int fill : {0x00, 0xA5, 0xFF}) {
        rfs_client stray;
        memset(static_cast<void*>(&stray), fill, sizeof stray);
        EXPECT_EQ(rfs_find(&stray, "/cache"), RFS_BAD_ARGUMENT) << fill;
        EXPECT_EQ(rfs_poll(&stray), RFS_BAD_ARGUMENT) << fill;
    }
    EXPECT_STREQ(rfs_result_name(RFS_BAD_ARGUMENT), "bad arg");
    EXPECT_STREQ(rfs_result_name(-1000), "unknown");
    EXPECT_STREQ(rfs_result_name(1000), "unknown");
}

// A transmitter that is full every other time (write takes nothing) is
// waited for, not taken for a broken link.
TEST(CClientLink, AWriteThatTakesNothingIsTriedAgain) {
    link_talk talk;
    talk.link.zero_writes = true;
    EXPECT_EQ(rfs_find(&talk.client, "/cache/ufs"), RFS_OK);
    EXPECT_EQ(rfs_mkdir(&talk.client, "/cache/ufs/full"), RFS_OK);
    EXPECT_GE(talk.link.writes, 4);
}

// The version is the project's.
TEST(CClientLink, VersionIsTheProjects) {
    EXPECT_EQ(std::to_string(RFS_VERSION_MAJOR) + "." + std::to_string(RFS_VERSION_MINOR) + "." +
                  std::to_string(RFS_VERSION_PATCH),
              REMOTEFS_PROJECT_VERSION);
    EXPECT_EQ(RFS_VERSION, RFS_VERSION_MAJOR * 10000 + RFS_VERSION_MINOR * 100 + RFS_VERSION_PATCH);
}

} // namespace
