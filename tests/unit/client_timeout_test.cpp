// SPDX-License-Identifier: MIT
// The C client's time-out on a simulated link and service, on a simulated
// clock (no wall-clock time is measured): the answer time doubles after a
// time-out that had "OK" and comes back as replies come, a late reply within
// the doubled time is taken, the line time counted is that of the request's
// own reply, and a late whole reply that arrives while a fence is out costs
// the fence nothing but its time on the clock.
#include <deque>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/rfs_client.h"
#include "peer/frame_codec.h"

namespace {

using bytes = std::vector<uint8_t>;
constexpr uint32_t NEVER = UINT32_MAX; // a reply the link loses

// The service answers each whole request frame "OK" at once and its reply
// `delay` ms later (the next of `delays`, 0 when they run out; NEVER: no
// reply), in order: nothing is answered before an earlier reply. A fence (a
// find without a path) is answered status -1. A read gets a full packet of
// data. Bytes that begin no frame (the flush's zeros) are dropped. A read of
// the link that finds nothing yet moves the clock on by its wait, up to the
// next byte.
struct simulated_link {
    uint32_t now = 1000;
    std::vector<uint32_t> delays;
    size_t next_delay = 0;
    bytes pending;
    std::deque<std::pair<uint32_t, uint8_t>> inbound; // release time, byte
    uint32_t last_release = 0;
    size_t zeros = 0; // flush bytes written
    int fences = 0;

    void release(uint32_t at, const bytes& data) {
        at = std::max(at, last_release);
        last_release = at;
        for (const uint8_t byte : data) {
            inbound.emplace_back(at, byte);
        }
    }
    void take_frames() {
        for (;;) {
            while (!pending.empty() && pending[0] != RFS_FRAME_START) {
                zeros += pending[0] == 0 ? 1 : 0;
                pending.erase(pending.begin());
            }
            if (pending.size() < RFS_FRAME_HEAD_SIZE) {
                return;
            }
            const size_t length = static_cast<size_t>(pending[1]) << 8 | pending[2];
            if (pending.size() < length + RFS_FRAME_OVERHEAD) {
                return;
            }
            const peer::packet_fields request =
                peer::parse_packet(pending.data() + RFS_FRAME_HEAD_SIZE, length);
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<long>(length + RFS_FRAME_OVERHEAD));
            release(now, bytes{'O', 'K'});
            const bool fence = request.cmd == RFS_CMD_FIND && request.data.empty();
            fences += fence ? 1 : 0;
            const uint32_t delay = fence                        ? 0
                                   : next_delay < delays.size() ? delays[next_delay++]
                                                                : 0;
            if (delay == NEVER) {
                continue;
            }
            const bytes data =
                request.cmd == RFS_CMD_READ ? bytes(RFS_MAX_PACKET_DATA, 0x5A) : bytes{};
            release(now + delay,
                    peer::wrap_frame(peer::build_packet(
                        request.cmd, peer::expected_reply_fd(request.cmd, request.fd), data,
                        peer::reply_origin(request.cmd), RFS_KIND_FILE_PACKET,
                        static_cast<uint8_t>(fence ? RFS_STATUS_FAILED : RFS_STATUS_OK))));
        }
    }
};

int32_t simulated_write(void* user, const uint8_t* data, size_t count) {
    auto* link = static_cast<simulated_link*>(user);
    link->pending.insert(link->pending.end(), data, data + count);
    link->take_frames();
    return static_cast<int32_t>(count);
}

int32_t simulated_read(void* user, uint8_t* buffer, size_t room, uint32_t timeout_ms) {
    auto* link = static_cast<simulated_link*>(user);
    if (link->inbound.empty() || link->inbound.front().first > link->now) {
        const uint32_t until = link->now + timeout_ms;
        link->now = link->inbound.empty() ? until : std::min(until, link->inbound.front().first);
    }
    size_t given = 0;
    while (given < room && !link->inbound.empty() && link->inbound.front().first <= link->now) {
        buffer[given++] = link->inbound.front().second;
        link->inbound.pop_front();
    }
    return static_cast<int32_t>(given);
}

uint32_t simulated_now(void* user) {
    return static_cast<simulated_link*>(user)->now;
}

struct timed_client {
    simulated_link link;
    rfs_client client{};

    explicit timed_client(uint32_t answer_ms, uint32_t rate = 0) {
        const rfs_transport transport{&link, simulated_write, simulated_read, simulated_now,
                                      rate,  nullptr,         nullptr};
        EXPECT_EQ(rfs_init(&client, &transport), RFS_OK);
        rfs_assume_fresh_link(&client);
        rfs_set_timeout(&client, answer_ms);
    }
    // A find with the next reply delay; its result, and how long it took on
    // the simulated clock.
    std::pair<int, uint32_t> find(uint32_t delay) {
        link.delays.push_back(delay);
        const uint32_t start = link.now;
        const int result = rfs_find(&client, "/x");
        return {result, link.now - start};
    }
};

// Each reply the link loses (after "OK") doubles the answer time, up to
// 2,000 ms; each answer halves the doublings (5 to 2, 3 to 1, 1 to 0).
TEST(ClientTimeOut, BacksOffOnLossesAndComesBackWithAnswers) {
    timed_client t(50);
    struct step {
        uint32_t delay;
        int result;
        uint32_t took; // the time-out in force, for a lost reply
    } steps[] = {
        {NEVER, RFS_NO_REPLY, 50},
        {NEVER, RFS_NO_REPLY, 100},
        {NEVER, RFS_NO_REPLY, 200},
        {NEVER, RFS_NO_REPLY, 400},
        {NEVER, RFS_NO_REPLY, 800},
        {NEVER, RFS_NO_REPLY, 1600},
        {NEVER, RFS_NO_REPLY, 1600},
        {0, RFS_OK, 0},
        {NEVER, RFS_NO_REPLY, 200},
        {0, RFS_OK, 0},
        {NEVER, RFS_NO_REPLY, 100},
        {0, RFS_OK, 0},
        {0, RFS_OK, 0},
        {NEVER, RFS_NO_REPLY, 50},
    };
    int call = 0;
    for (const step& s : steps) {
        SCOPED_TRACE(call++);
        const auto [result, took] = t.find(s.delay);
        EXPECT_EQ(result, s.result) << rfs_result_name(result);
        EXPECT_EQ(took, s.took);
    }
    EXPECT_EQ(t.link.zeros, 0u) << "every fence was answered: no flush";
}

// A reply later than the base answer time but within the doubled one is
// taken; a request that lost its "OK" (the frame never reached the service
// whole) does not back off.
TEST(ClientTimeOut, ALateWholeReplyWithinTheBackedOffTimeIsTaken) {
    timed_client t(50);
    EXPECT_EQ(t.find(80).first, RFS_NO_REPLY) << "80 ms: past the 50 ms base";
    // The next call fences first (its answer comes behind the late reply,
    // which it drops) and has 100 ms.
    const auto [result, took] = t.find(80);
    EXPECT_EQ(result, RFS_OK) << rfs_result_name(result);
    EXPECT_EQ(took, 30u + 80u) << "the fence behind the late reply, then the reply";
    EXPECT_EQ(t.link.fences, 1);
    EXPECT_EQ(t.find(80), std::make_pair(static_cast<int>(RFS_NO_REPLY), 50u))
        << "the answer brought the base back";
}

// With a stated rate the time-out adds the line time of the request, "OK"
// and the reply it can get: a find's reply is small, a read's a full frame.
TEST(ClientTimeOut, TheLineTimeIsThatOfTheRequestsOwnReply) {
    timed_client t(50, 1000); // 1,000 bytes a second: a byte a millisecond
    // "/x": a frame of 16 bytes, "OK", a reply of at most a list entry's.
    EXPECT_EQ(t.find(NEVER).second, 50u + 16u + RFS_FRAME_ACK_SIZE + RFS_FRAME_OVERHEAD +
                                        RFS_PACKET_HEADER_SIZE + RFS_LIST_ENTRY_SIZE);
    t.link.delays.push_back(NEVER);
    // (The fence after the lost reply is answered at once.)
    const uint32_t start = t.link.now;
    uint8_t chunk[RFS_MAX_PACKET_DATA];
    uint32_t got = 0;
    EXPECT_EQ(rfs_read(&t.client, 3, chunk, sizeof chunk, &got), RFS_POSITION_UNKNOWN);
    // The read's frame of 18 bytes, "OK", a full reply frame; the answer
    // time doubled by the find's loss.
    EXPECT_EQ(t.link.now - start, 100u + 18u + RFS_FRAME_ACK_SIZE + RFS_MAX_FRAME_SIZE);
}

// A read's whole reply that comes after its time-out arrives while the next
// call's fence is out: its bytes cost the fence only the time they take on
// the clock, so the fence is answered (no flush) and the call goes through.
TEST(ClientTimeOut, ALateWholeReplyCostsAFenceOnlyItsTime) {
    timed_client t(50, 20000);
    t.link.delays = {200, 0}; // the first past its 126 ms (50 and the line time)
    uint8_t chunk[RFS_MAX_PACKET_DATA];
    uint32_t got = 0;
    EXPECT_EQ(rfs_read(&t.client, 3, chunk, sizeof chunk, &got), RFS_POSITION_UNKNOWN);
    EXPECT_EQ(rfs_read(&t.client, 3, chunk, sizeof chunk, &got), RFS_OK);
    EXPECT_EQ(got, RFS_MAX_PACKET_DATA);
    EXPECT_EQ(t.link.fences, 1);
    EXPECT_EQ(t.link.zeros, 0u) << "the fence was answered: no flush";
}

} // namespace
