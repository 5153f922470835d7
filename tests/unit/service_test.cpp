// SPDX-License-Identifier: MIT
// The service core in-process: the frame assembler's state table, the
// dispatcher's refusals and log lines, and one pass of the loop.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <stdexcept>
#include <string>
#include <vector>

#include "channel/channel.h"
#include "service/channel_watch.h"
#include "service/dispatch.h"
#include "service/frame.h"
#include "service/main_loop.h"
#include "tests/unit/channel_harness.h"

namespace {

using test::bytes;

// Log text is compared byte for byte, down to the line feed coming before the carriage return.
// This one is an array rather than a pointer so that sizeof GOT_FRAME - 1 gives its length without
// the terminating zero.
constexpr char GOT_FRAME[] = "rFs svc got frame, resp\n\r";
// Printed when a read leaves an already pending frame still incomplete; the first partial read of
// a frame logs nothing.
constexpr char NEED_PENDING[] = "need pending again\n\r";
// Printed when a pending frame overruns. An overrun on a first read returns the same result but
// logs nothing.
constexpr char TOO_LONG[] = "recv frame too long\n\r";

// A frame of kind 2, so a completed frame is acknowledged but never dispatched:
// the assembler's behaviour is seen alone.
bytes undispatched_frame(size_t packet_length) {
    bytes payload(packet_length, 0x5A);
    // A length of 0 has no kind byte to set, and writing payload[0] would be out of bounds.
    if (!payload.empty()) {
        payload[0] = 2;
    }
    return test::frame(payload);
}

bytes slice(const bytes& whole, size_t from, size_t count) {
    // A slice past the end reads memory the frame does not own: the case's
    // own mistake, stopped in every build and not only under ASan.
    if (from + count > whole.size()) {
        throw std::out_of_range("slice past the end of its frame");
    }
    return bytes(whole.begin() + static_cast<long>(from),
                 whole.begin() + static_cast<long>(from + count));
}

// The first argument is taken by value, so the caller's bytes stay as they were and concat(small,
// small) can name the same frame twice.
bytes concat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One read handed to the assembler, with everything it may leave behind: the result, the log and
// what goes out on the channel.
struct read_step {
    bytes read;
    rfs_frame_result expected;
    std::string log; // lines the assembler prints for this read
    // True means the channel holds exactly "OK" after this read, false that it holds nothing at
    // all.
    bool acknowledged;
};

// The reads run in order against one harness, so a frame left pending by one read is continued or
// ended by the next.
struct assembler_case {
    const char* name;
    std::vector<read_step> reads;
};

bytes with_byte(bytes frame_bytes, size_t index, uint8_t value) {
    frame_bytes[index] = value;
    return frame_bytes;
}

std::vector<assembler_case> assembler_cases() {
    const bytes largest = undispatched_frame(RFS_MAX_PACKET_SIZE); // 1500 bytes
    const bytes small = undispatched_frame(20);
    const bytes empty_frame = {0xF5, 0x00, 0x00, 0xF5, 0x00, 0xF6};
    const std::string got = GOT_FRAME;
    return {
        {"empty packet is acknowledged, nothing dispatched",
         {{empty_frame, RFS_FRAME_OK, got, true}}},
        {"largest frame in one read", {{largest, RFS_FRAME_OK, got, true}}},
        {"largest frame as 1000 + 500",
         {{slice(largest, 0, 1000), RFS_FRAME_PENDING, "", false},
          {slice(largest, 1000, 500), RFS_FRAME_OK, got, true}}},
        {"largest frame as 1000 + 400 + 100",
         {{slice(largest, 0, 1000), RFS_FRAME_PENDING, "", false},
          {slice(largest, 1000, 400), RFS_FRAME_PENDING, NEED_PENDING, false},
          {slice(largest, 1400, 100), RFS_FRAME_OK, got, true}}},
        {"a starting read of 5 bytes, then the rest judged as a new start",
         {{slice(small, 0, 5), RFS_FRAME_TOO_SHORT, "", false},
          {slice(small, 5, small.size() - 5), RFS_FRAME_BAD_START, "", false}}},
        {"bad start marker", {{with_byte(small, 0, 0xF4), RFS_FRAME_BAD_START, "", false}}},
        {"bad second marker", {{with_byte(small, 3, 0x00), RFS_FRAME_BAD_MARK, "", false}}},
        {"declared length 1501",
         {{{0xF5, 0x05, 0xDD, 0xF5, 0, 0, 0, 0}, RFS_FRAME_BAD_LENGTH, "", false}}},
        {"declared length 1495 cannot be stored: refused, nothing pending",
         {{{0xF5, 0x05, 0xD7, 0xF5, 1, 0, 0, 0}, RFS_FRAME_BAD_LENGTH, "", false},
          {small, RFS_FRAME_OK, got, true}}},
        {"declared length 1500 likewise",
         {{{0xF5, 0x05, 0xDC, 0xF5, 1, 0}, RFS_FRAME_BAD_LENGTH, "", false}}},
        {"two whole frames in one read", {{concat(small, small), RFS_FRAME_OVERRUN, "", false}}},
        {"pending frame overrun, next read starts afresh",
         {{slice(small, 0, 10), RFS_FRAME_PENDING, "", false},
          {concat(slice(small, 10, small.size() - 10), {0x00}), RFS_FRAME_OVERRUN, TOO_LONG, false},
          {small, RFS_FRAME_OK, got, true}}},
        {"wrong end marker",
         {{with_byte(small, small.size() - 1, 0xF7), RFS_FRAME_BAD_END, "", false},
          {small, RFS_FRAME_OK, got, true}}},
        {"checksum off by one",
         {{with_byte(small, small.size() - 2, static_cast<uint8_t>(small[small.size() - 2] + 1)),
           RFS_FRAME_BAD_CHECKSUM, "", false},
          {small, RFS_FRAME_OK, got, true}}},
        {"empty read while idle", {{{}, RFS_FRAME_TOO_SHORT, "", false}}},
        {"empty read while pending changes nothing",
         {{slice(small, 0, 10), RFS_FRAME_PENDING, "", false},
          {{}, RFS_FRAME_PENDING, NEED_PENDING, false},
          {slice(small, 10, small.size() - 10), RFS_FRAME_OK, got, true}}},
    };
}

TEST(FrameAssembler, FollowsItsStateTable) {
    for (const assembler_case& c : assembler_cases()) {
        SCOPED_TRACE(c.name);
        test::channel_harness channel;
        for (size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            const read_step& step = c.reads[i];
            EXPECT_EQ(channel.feed(step.read), step.expected);
            // Log and channel are taken after every read, so a line or an "OK" that comes one read
            // early or late fails at the read that caused it.
            EXPECT_EQ(channel.take_log(), step.log);
            EXPECT_EQ(channel.take_channel(), step.acknowledged ? test::as_bytes("OK") : bytes{});
        }
        // Whether the last read was accepted or refused, no case may end with a frame half
        // assembled.
        EXPECT_FALSE(assembler_state().pending);
    }
}

// A failed read reaches the assembler as the count 65535, which is -1 in 16 unsigned bits. Added
// to a pending frame it overruns whatever the frame still lacks.
TEST(FrameAssembler, FailedReadWhilePendingDiscardsTheFrame) {
    test::channel_harness channel;
    uint8_t read_buffer[RFS_CHANNEL_READ_SIZE] = {};
    const bytes small = undispatched_frame(20);
    // Ten of the 26 bytes: the whole head and six of payload, enough to be accepted as pending.
    std::copy(small.begin(), small.begin() + 10, read_buffer);
    EXPECT_EQ(assemble_frame(read_buffer, 10), RFS_FRAME_PENDING);
    EXPECT_EQ(assemble_frame(read_buffer, 65535), RFS_FRAME_OVERRUN);
    EXPECT_EQ(channel.take_log(), TOO_LONG);
    EXPECT_FALSE(assembler_state().pending);
    // The ten bytes counted so far must go along with the pending flag.
    EXPECT_EQ(assembler_state().accumulated, 0);
}

// With no frame pending, a count of 65535 does not stop the head from being judged, and what is
// judged is whatever the buffer held before. A bad head is therefore reported ahead of the
// impossible count; 0x06 0x00, for one, declares 1536 bytes. Only a good head gets as far as the
// overrun.
TEST(FrameAssembler, FailedReadWhileIdleJudgesStaleBytes) {
    test::channel_harness channel;
    struct {
        bytes stale;
        rfs_frame_result expected;
    } cases[] = {
        {{}, RFS_FRAME_BAD_START}, // all zero before the first read
        {{0xF5, 0x00, 0x10, 0x00}, RFS_FRAME_BAD_MARK},
        {{0xF5, 0x06, 0x00, 0xF5}, RFS_FRAME_BAD_LENGTH},
        {undispatched_frame(20), RFS_FRAME_OVERRUN}, // a good head: 65535 exceeds the frame
    };
    for (const auto& c : cases) {
        uint8_t read_buffer[RFS_CHANNEL_READ_SIZE] = {};
        std::copy(c.stale.begin(), c.stale.end(), read_buffer);
        EXPECT_EQ(assemble_frame(read_buffer, 65535), c.expected);
        EXPECT_FALSE(assembler_state().pending);
    }
    // One harness serves all the cases, so this one check covers them together: unlike an overrun
    // while pending, none of them logs or acknowledges anything.
    EXPECT_EQ(channel.take_log(), "");
    EXPECT_EQ(channel.take_channel(), bytes{});
}

// The origins 0x01, 0x11 and 0x20 are refused, while the next test gets 0x00 and 0x10 through. The
// commands without a handler are dropped without a log line of their own.
TEST(DispatchPacket, RefusesShortPacketsAndForeignOriginsWithoutReply) {
    struct {
        bytes packet;
        std::string log;
    } cases[] = {
        {{1, 0x10, RFS_CMD_FIND, 0, 3, 0, 0}, "got file packte too short\n\r"},
        {{1}, "got file packte too short\n\r"},
        {test::packet(RFS_CMD_READ, 7, {4, 0, 0, 0}, 0x01), "it' not come from client\n\r"},
        {test::packet(RFS_CMD_FIND, 3, {'x'}, 0x11), "it' not come from client\n\r"},
        {test::packet(RFS_CMD_FIND, 3, {'x'}, 0x20), "it' not come from client\n\r"},
        {test::packet(0, 3), ""},
        {test::packet(8, 3), ""},
        {test::packet(9, 3), ""},
        {test::packet(20, 3), ""},
        {test::packet(255, 3), ""},
    };
    for (const auto& c : cases) {
        test::channel_harness channel;
        // The frame itself is sound, so the assembler reports success even though the dispatcher
        // turns the packet down.
        EXPECT_EQ(channel.feed(test::frame(c.packet)), RFS_FRAME_OK);
        EXPECT_EQ(channel.take_log(), GOT_FRAME + c.log);
        EXPECT_EQ(channel.take_reply(), std::nullopt) << "no reply expected";
    }
}

// The field is four bytes, low byte first, and signed: FF 01 00 00 is 511, where reading one byte
// would give 255, and four times FF is -1. The open line shows no number, whatever the field
// holds.
TEST(DispatchPacket, LogsTheWholeFdField) {
    struct {
        uint8_t cmd;
        bytes fd;
        uint8_t origin;
        std::string line;
    } cases[] = {
        {RFS_CMD_FIND, {0xFF, 0x01, 0x00, 0x00}, 0x10, "fdpos 511, req find cmd\n\r"},
        {RFS_CMD_STAT, {0x80, 0x00, 0x00, 0x00}, 0x00, "fdpos 128, req stat cmd\n\r"},
        {RFS_CMD_OPEN, {0x07, 0x56, 0x34, 0x12}, 0x10, "req open cmd\n\r"},
        {RFS_CMD_FLUSH, {0xFF, 0xFF, 0xFF, 0xFF}, 0x10, "fd -1, req flush cmd\n\r"},
        {RFS_CMD_READ, {0x07, 0x00, 0x00, 0x00}, 0x00, "fd 7, req read cmd\n\r"},
    };
    for (const auto& c : cases) {
        test::channel_harness channel;
        bytes packet = test::packet(c.cmd, 0, {}, c.origin);
        // The raw bytes are written over the field, so the table fixes their order on the wire.
        std::copy(c.fd.begin(), c.fd.end(), packet.begin() + RFS_PACKET_FD);
        channel.feed(test::frame(packet));
        const std::string log = channel.take_log();
        // Only the start of the log is compared, since a handler may print more after its request
        // line.
        EXPECT_EQ(log.substr(0, sizeof GOT_FRAME - 1 + c.line.size()), GOT_FRAME + c.line);
    }
}

TEST(ServePass, LogsOneResultLinePerReadAfterTheCommand) {
    test::channel_harness channel;
    uint8_t read_buffer[RFS_CHANNEL_READ_SIZE] = {};
    const bytes request = test::frame(test::packet(20, 3)); // no handler: no reply
    // The bytes are written before the pass, so its wait finds the channel ready.
    ASSERT_EQ(write(channel.peer(), request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
    EXPECT_EQ(serve_pass(read_buffer), PASS_READ);
    // The number is the frame result: 0 for a completed frame, and below 8 for a pending one.
    EXPECT_EQ(channel.take_log(), std::string(GOT_FRAME) + "rFsi search ret 0\n\r");

    // Eight bytes are the head and four of the 20 payload bytes, so the frame stays pending after
    // the pass.
    const bytes partial = slice(undispatched_frame(20), 0, 8);
    ASSERT_EQ(write(channel.peer(), partial.data(), partial.size()), 8);
    EXPECT_EQ(serve_pass(read_buffer), PASS_READ);
    EXPECT_EQ(channel.take_log(), "rFsi search ret 8\n\r");
    EXPECT_TRUE(assembler_state().pending);
}

TEST(ServePass, HandsAFailedReadOnAs65535) {
    test::channel_harness channel;
    // A directory is always ready for select() and its read() fails.
    const int saved = channel_fd();
    set_channel_fd(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(channel_fd(), 0);
    uint8_t read_buffer[RFS_CHANNEL_READ_SIZE] = {};
    const bytes stale = undispatched_frame(20);
    // The failing read leaves the buffer alone, so this good head is what gets judged with the
    // count 65535.
    std::copy(stale.begin(), stale.end(), read_buffer);
    EXPECT_EQ(serve_pass(read_buffer), PASS_READ);
    EXPECT_EQ(channel.take_log(), "rFsi search ret 7\n\r") << "stale good head, oversize count";
    // Close the directory before restoring the number; the other way round this would close the
    // harness's own descriptor.
    close(channel_fd());
    set_channel_fd(saved);
}

TEST(ServePass, ReportsAFailedWait) {
    test::channel_harness channel;
    const int saved = channel_fd();
    // A number just closed, inside the descriptor table: select() fails on it.
    testing::internal::CaptureStderr();
    // Nothing may open a descriptor between this close and the pass, as it could be given the same
    // number and make the wait valid. That is why stderr is captured first.
    set_channel_fd(dup(STDERR_FILENO));
    close(channel_fd());
    uint8_t read_buffer[RFS_CHANNEL_READ_SIZE] = {};
    EXPECT_EQ(serve_pass(read_buffer), PASS_WAIT_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "function: main, line: 301,  select error \n");
    set_channel_fd(saved);
}

// Reads of nothing: the pause before the next wait starts at 10 ms and
// doubles to 1 s; a read with bytes starts over; an interrupted read counts
// as neither. (The 3 s to a lost channel are the end-to-end tests'.)
TEST(ChannelWatch, PausesDoubleOnReadsOfNothingAndBytesStartOver) {
    // The watch keeps its state between calls for the whole process, so the test resets it here
    // and again at the end.
    reset_channel_watch();
    EXPECT_EQ(channel_health_now(), CHANNEL_LIVE);
    EXPECT_EQ(quiet_pause_ms(), 0u);
    EXPECT_EQ(note_channel_read(-1, EINTR), CHANNEL_LIVE);
    // While the channel is live, neither an interrupted read nor one that would block starts a
    // quiet run; the read of 0 bytes that follows does.
    EXPECT_EQ(note_channel_read(-1, EAGAIN), CHANNEL_LIVE);
    EXPECT_EQ(note_channel_read(0, 0), CHANNEL_QUIET);
    // Each pause is twice the one before until 640, whose double, 1280, is cut to 1000 and stays
    // there.
    const uint32_t expected[] = {10, 20, 40, 80, 160, 320, 640, 1000, 1000};
    for (const uint32_t pause : expected) {
        EXPECT_EQ(quiet_pause_ms(), pause);
        // Sleeping the long ones out would only slow the test down.
        if (pause <= 40) {
            // Both calls move on to the next pause, but this one also sleeps, about 70 ms over the
            // first three rounds.
            pause_quiet_channel();
        } else {
            lengthen_quiet_pause();
        }
    }
    EXPECT_EQ(note_channel_read(-1, EIO), CHANNEL_QUIET) << "a failed read is nothing too";
    // An interrupted read keeps the current state: live stayed live above, and quiet stays quiet
    // here.
    EXPECT_EQ(note_channel_read(-1, EINTR), CHANNEL_QUIET) << "and an interrupted one no byte";
    EXPECT_EQ(note_channel_read(3, 0), CHANNEL_LIVE);
    EXPECT_EQ(quiet_pause_ms(), 0u);
    EXPECT_EQ(note_channel_read(0, 0), CHANNEL_QUIET);
    EXPECT_EQ(quiet_pause_ms(), 10u) << "a new run of nothing starts at the first pause";
    reset_channel_watch();
}

// A dead channel that opens again at once and reads nothing, seen over an
// hour of the watch's own clock, the main loop's reactions played as it plays
// them: each read is one logged line, each loss one more. The first loss
// comes after 3 s as ever and reopens at once; from then on each reopen is
// lost at its first read of nothing, after a pause that doubles from 2 s to
// a minute. A read that brings bytes starts the whole schedule over.
TEST(ChannelWatch, ADeadChannelThatReopensAtOnceCostsTwoLinesAMinute) {
    struct played {
        size_t lines = 0;
        size_t losses = 0;
        std::vector<uint32_t> pauses_before_reopen;
        int64_t now_ms = 0;
    };
    // Reads of nothing until `until_ms` or `losses` losses, whichever first.
    auto play_dead_channel = [](played& p, int64_t until_ms, size_t losses) {
        while (p.now_ms < until_ms && p.pauses_before_reopen.size() < losses) {
            ++p.lines; // "rFsi search ret 6"
            switch (note_channel_read_at(0, 0, p.now_ms)) {
            case CHANNEL_LIVE:
                ADD_FAILURE() << "a read of nothing left the channel live";
                return;
            case CHANNEL_QUIET:
                p.now_ms += quiet_pause_ms();
                lengthen_quiet_pause();
                break;
            case CHANNEL_LOST:
                p.pauses_before_reopen.push_back(quiet_pause_ms());
                p.now_ms += quiet_pause_ms();
                lengthen_quiet_pause();
                ++p.lines; // "channel lost, opening it again"
                ++p.losses;
                note_channel_reopened();
                EXPECT_EQ(channel_health_now(), CHANNEL_LIVE);
                break;
            }
        }
    };
    constexpr int64_t HOUR_MS = 3600 * 1000;
    reset_channel_watch();
    played hour;
    play_dead_channel(hour, HOUR_MS, SIZE_MAX);
    const std::vector<uint32_t> first = {0, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    ASSERT_GE(hour.pauses_before_reopen.size(), first.size());
    EXPECT_EQ(std::vector<uint32_t>(hour.pauses_before_reopen.begin(),
                                    hour.pauses_before_reopen.begin() + first.size()),
              first);
    // About 10 lines in the first 3 s and two a minute once the pause is a
    // minute long: 65 losses in the hour (before, 20 a minute and 12,000
    // lines an hour).
    EXPECT_EQ(hour.losses, 65u);
    EXPECT_LE(hour.lines, 140u);
    EXPECT_GE(hour.lines, 2 * hour.losses);

    // A byte starts over: quiet again from the first pause, lost after 3 s,
    // reopened at once.
    EXPECT_EQ(note_channel_read_at(5, 0, hour.now_ms), CHANNEL_LIVE);
    EXPECT_EQ(quiet_pause_ms(), 0u);
    played after;
    after.now_ms = hour.now_ms;
    play_dead_channel(after, HOUR_MS * 2, 2);
    ASSERT_EQ(after.pauses_before_reopen.size(), 2u);
    EXPECT_EQ(after.pauses_before_reopen[0], 0u) << "the first loss of a new run reopens at once";
    EXPECT_EQ(after.pauses_before_reopen[1], 2000u);
    EXPECT_EQ(after.lines, 10u + 1u + 1u + 1u) << "ten reads to the first loss, as at start";
    reset_channel_watch();
}

} // namespace
